// The task model: periodic tasks (rhythm, back-off, stopping, waiting for a run in progress),
// stoppable coroutines (pauses, wake-ups that are never lost), offloaded work that a stop
// request cancels before it starts, and the session thread's batch pause.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/runtime.h"
#include "base/session_wake.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace std::chrono_literals;
using test::waitUntil;

TEST(PeriodicTask, IntervalIsAskedAfterEveryRun) {
  std::atomic<int> runs{0};
  PeriodicOptions o;
  o.Interval = [&] { return runs.load() < 4 ? 0ms : std::chrono::milliseconds(10h); };  // backs off after 4
  PeriodicTask t(o, [&] { ++runs; });
  t.Start();
  ASSERT_TRUE(waitUntil([&] { return runs.load() == 4; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 4);
}

TEST(PeriodicTask, FixedRateDoesNotMakeUpTicksMissedByASlowRun) {
  using Steady = std::chrono::steady_clock;
  Mutex mu;
  std::vector<Steady::time_point> starts, ends;
  PeriodicOptions o;
  o.Every = 200ms;
  o.FixedRate = true;
  PeriodicTask t(o, [&] {
    Steady::time_point s = Steady::now();
    bool first;
    {
      MutexLock lock(mu);
      first = starts.empty();
      starts.push_back(s);
    }
    if (first) std::this_thread::sleep_for(500ms);  // the ticks at 200 and 400 ms pass meanwhile
    MutexLock lock(mu);
    ends.push_back(Steady::now());
  });
  t.Start();
  ASSERT_TRUE(waitUntil([&] {
    MutexLock lock(mu);
    return starts.size() >= 2;
  }, 5s));
  t.Stop();
  MutexLock lock(mu);
  // The next run waits for the tick at 600 ms instead of following the slow one at once.
  EXPECT_GE(starts[1] - ends[0], 50ms);
}

TEST(PeriodicTask, StopEndsALongPauseAndNoRunFollows) {
  std::atomic<int> runs{0};
  auto t = std::make_unique<PeriodicTask>(PeriodicOptions{.First = 0ms, .Every = 10h}, [&] { ++runs; });
  t->Start();
  ASSERT_TRUE(waitUntil([&] { return runs.load() == 1; }, 5s));
  auto gone = std::async(std::launch::async, [&] { t.reset(); });  // Stop, then wait for the task
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(runs.load(), 1);
}

TEST(PeriodicTask, DestructionWaitsForTheRunInProgress) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inRun{false}, finished{false};
  auto t = std::make_unique<PeriodicTask>(PeriodicOptions{.Every = 10h}, [&] {
    inRun = true;
    released.wait();
    finished = true;
  });
  t->Start();
  ASSERT_TRUE(waitUntil([&] { return inRun.load(); }, 5s));
  t->Stop();  // returns at once although a run is in progress
  auto gone = std::async(std::launch::async, [&] { t.reset(); });
  EXPECT_EQ(gone.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(finished.load());
}

// A queue drained by a Task: every item pushed before or during a pause is taken, none is left
// behind by a wake-up that came at the wrong moment, and Stop ends the consumer.
TEST(Task, WakeUpsAreNeverLost) {
  Mutex mu;
  int queued = 0;  // guarded by mu
  std::atomic<int> taken{0};
  Task t;
  t.Start([&]() -> asio::awaitable<void> {
    for (;;) {
      bool got = false;
      {
        MutexLock lock(mu);
        if (queued > 0) {
          --queued;
          got = true;
        }
      }
      if (got) {
        ++taken;
        continue;
      }
      if (!co_await t.WaitWake()) co_return;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    {
      MutexLock lock(mu);
      ++queued;
    }
    t.Wake();
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(waitUntil([&] { return taken.load() == 2000; }, 10s)) << taken.load();
  t.Stop();
  t.Join();
}

TEST(Task, PausesEndAtStopAndLaterOnesAtOnce) {
  std::atomic<int> pauses{0};
  std::atomic<bool> ended{false};
  Task t;
  t.Start([&]() -> asio::awaitable<void> {
    bool a = co_await t.Sleep(10h);
    bool b = co_await t.Sleep(10h);
    bool c = co_await t.WaitWake();
    pauses = (a ? 1 : 0) + (b ? 1 : 0) + (c ? 1 : 0);
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load());
  t.Stop();
  t.Join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(pauses.load(), 0);
}

TEST(Offload, StopRequestedBeforeItStartsSkipsTheWork) {
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::stop_source first, second;
  offload(pool, first.get_token(), [&](const std::stop_token&) {
    released.wait();
    ++ran;
  });
  offload(pool, second.get_token(), [&](const std::stop_token&) { ++ran; });  // queued behind
  second.request_stop();
  release.set_value();
  pool.join();
  EXPECT_EQ(ran.load(), 1);
}

// Work handed to the session thread while it gathers a batch ends the pause. Handing work over
// again and again keeps the thread busy, so it pauses after every round; a lost wake-up costs the
// hand-over a whole batch (40 ms), and 400 of them would take 16 s instead of well under one.
TEST(SessionThread, HandedWorkEndsTheBatchPause) {
  auto ex = Runtime::Instance().SessionIo().get_executor();
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) {
    std::promise<void> ran;
    postToSessionThread(ex, [&] {
      done++;
      ran.set_value();
    });
    ran.get_future().wait();
  }
  EXPECT_EQ(done, 400);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}
