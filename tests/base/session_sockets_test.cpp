#include "base/session_sockets.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/session_wake.h"

namespace tavlo {
namespace {

// Runs f on the session thread and waits for it.
template <class F>
void onSession(F f) {
  std::promise<void> done;
  postToSessionThread(Runtime::Instance().SessionIo().get_executor(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Waits (up to a generous limit) until pred holds.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

struct Pair {
  int Fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, Fd), 0); }
  ~Pair() {
    for (int f : Fd)
      if (f != -1) ::close(f);
  }
};

TEST(SessionSockets, TellsUntilReadWatchesWritingOnlyWhenAskedAndForgetsRemovedSockets) {
  SessionSockets& set = SessionSockets::Instance();
  Pair a;
  std::atomic<int> reads{0}, writes{0}, hangups{0};
  onSession([&] {
    ASSERT_EQ(set.Add(a.Fd[0], EPOLLIN, [&](uint32_t ev) {
      if (ev & EPOLLIN) ++reads;
      if (ev & EPOLLOUT) ++writes;
      if (ev & (EPOLLHUP | EPOLLRDHUP)) ++hangups;
    }), 0);
  });
  // Nothing to read and not watched for writing: never told.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reads + writes, 0);

  // Unread data is told again round after round; once read, no more.
  ASSERT_EQ(::write(a.Fd[1], "x", 1), 1);
  EXPECT_TRUE(eventually([&] { return reads >= 3; }));
  onSession([&] {
    char c;
    EXPECT_EQ(::read(a.Fd[0], &c, 1), 1);
  });
  int settled = 0;
  onSession([&] { settled = reads; });  // a round that began before the read may still tell once
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LE(reads - settled, 1);

  // Writing is watched while asked for.
  onSession([&] { set.Modify(a.Fd[0], EPOLLIN | EPOLLOUT); });
  EXPECT_TRUE(eventually([&] { return writes >= 2; }));
  onSession([&] { set.Modify(a.Fd[0], EPOLLIN); });
  onSession([&] { settled = writes; });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LE(writes - settled, 1);

  // A closed peer is told as a hang-up.
  ::close(a.Fd[1]);
  a.Fd[1] = -1;
  EXPECT_TRUE(eventually([&] { return hangups >= 1; }));
  onSession([&] { set.Remove(a.Fd[0]); });
  onSession([&] { settled = hangups; });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LE(hangups - settled, 1);

  // Two ready sockets that each remove both when told: the other one is never told, though the
  // round that found it ready is still telling, and the one being told can remove itself.
  Pair b, c;
  std::atomic<int> toldB{0}, toldC{0};
  auto removeBoth = [&] {
    set.Remove(b.Fd[0]);
    set.Remove(c.Fd[0]);
  };
  onSession([&] {
    ASSERT_EQ(set.Add(b.Fd[0], EPOLLIN, [&, removeBoth](uint32_t) {
      ++toldB;
      removeBoth();
    }), 0);
    ASSERT_EQ(set.Add(c.Fd[0], EPOLLIN, [&, removeBoth](uint32_t) {
      ++toldC;
      removeBoth();
    }), 0);
    ASSERT_EQ(::write(b.Fd[1], "x", 1), 1);
    ASSERT_EQ(::write(c.Fd[1], "x", 1), 1);
  });
  EXPECT_TRUE(eventually([&] { return toldB + toldC >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  onSession([] {});  // the removals are done before the sockets close
  EXPECT_EQ(toldB * toldC, 0) << toldB << " " << toldC;
  EXPECT_EQ(toldB + toldC, 1);
}

}  // namespace
}  // namespace tavlo
