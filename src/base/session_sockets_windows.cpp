// Windows has no epoll: a poller thread of the set's own waits on every watched socket with
// WSAPoll and hands the ready ones to the session thread, then waits until that thread has
// looked (and read) before it polls again, so a ready socket is told once per round as on Linux.
#include <winsock2.h>
#include <windows.h>

#include <boost/asio/post.hpp>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/runtime.h"
#include "base/session_sockets.h"

namespace tavlo {

struct SessionSockets::Impl {
  struct Entry {
    bool Gone = false;  // removed while a look was telling
    Ready Fn;
  };

  explicit Impl(asio::io_context& io) : Io(io) {}

  asio::io_context& Io;
  // Session thread only.
  std::unordered_map<int, std::unique_ptr<Entry>> Entries;
  std::vector<std::unique_ptr<Entry>> Retired;
  bool Telling = false;

  // Between the session thread and the poller.
  Mutex Mu;
  std::unordered_map<int, uint32_t> Watched GUARDED_BY(Mu);
  bool Looking GUARDED_BY(Mu) = false;  // the session thread has ready sockets to tell
  CondVar LookDone;
  // A loopback datagram socket connected to itself: a byte sent on it ends the poller's wait.
  SOCKET Wake = INVALID_SOCKET;
  std::thread Poller;  // never joined: the set lives as long as the process

  bool OpenWake() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    Wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (Wake == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long nonBlocking = 1;
    return ::bind(Wake, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::getsockname(Wake, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
           ::connect(Wake, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::ioctlsocket(Wake, FIONBIO, &nonBlocking) == 0;
  }

  void Poke() {
    char b = 0;
    ::send(Wake, &b, 1, 0);
  }

  void Poll() {
    std::vector<WSAPOLLFD> fds;
    for (;;) {
      fds.clear();
      fds.push_back({Wake, POLLRDNORM, 0});
      {
        MutexLock lock(Mu);
        LookDone.Wait(Mu, [this]() REQUIRES(Mu) { return !Looking; });
        for (auto [fd, ev] : Watched) {
          SHORT want = 0;
          if (ev & kReadable) want |= POLLRDNORM;
          if (ev & kWritable) want |= POLLWRNORM;
          fds.push_back({static_cast<SOCKET>(fd), want, 0});
        }
      }
      if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1) < 0) {
        // A socket closed under the wait: the next round no longer holds it.
        Sleep(10);
        continue;
      }
      if (fds[0].revents) {
        char buf[64];
        while (::recv(Wake, buf, sizeof buf, 0) > 0) {}
      }
      std::vector<std::pair<int, uint32_t>> ready;
      for (size_t i = 1; i < fds.size(); ++i) {
        SHORT r = fds[i].revents;
        if (r == 0 || (r & POLLNVAL)) continue;
        uint32_t ev = 0;
        if (r & (POLLRDNORM | POLLRDBAND)) ev |= kReadable;
        if (r & POLLWRNORM) ev |= kWritable;
        if (r & POLLERR) ev |= kError;
        if (r & POLLHUP) ev |= kHangUp;
        ready.emplace_back(static_cast<int>(fds[i].fd), ev);
      }
      if (ready.empty()) continue;
      {
        MutexLock lock(Mu);
        Looking = true;
      }
      asio::post(Io, [this, ready = std::move(ready)] {
        Look(ready);
        // Those told read in handlers queued just now: poll again only after them, or every
        // socket not read yet would be told again at once.
        asio::post(Io, [this] {
          MutexLock lock(Mu);
          Looking = false;
          LookDone.SignalAll();
        });
      });
    }
  }

  void Look(const std::vector<std::pair<int, uint32_t>>& ready) {
    Telling = true;
    for (auto [fd, ev] : ready) {
      auto it = Entries.find(fd);
      if (it != Entries.end() && !it->second->Gone) it->second->Fn(ev);
    }
    Telling = false;
    Retired.clear();
  }
};

SessionSockets::SessionSockets() : impl_(std::make_unique<Impl>(Runtime::Instance().SessionIo())) {
  if (!impl_->OpenWake()) {
    logf("Oturum soketleri için uyandırma soketi açılamadı: %d", WSAGetLastError());
    return;
  }
  impl_->Poller = std::thread([impl = impl_.get()] { impl->Poll(); });
}

SessionSockets& SessionSockets::Instance() {
  // Never destroyed, like the session thread it belongs to.
  static auto* s = new SessionSockets();
  return *s;
}

int SessionSockets::Add(int fd, uint32_t events, Ready ready) {
  if (impl_->Wake == INVALID_SOCKET) return WSAENOTSOCK;
  auto e = std::make_unique<Impl::Entry>();
  e->Fn = std::move(ready);
  impl_->Entries[fd] = std::move(e);
  {
    MutexLock lock(impl_->Mu);
    impl_->Watched[fd] = events;
  }
  impl_->Poke();
  return 0;
}

void SessionSockets::Modify(int fd, uint32_t events) {
  if (!impl_->Entries.contains(fd)) return;
  {
    MutexLock lock(impl_->Mu);
    impl_->Watched[fd] = events;
  }
  impl_->Poke();
}

void SessionSockets::Remove(int fd) {
  auto it = impl_->Entries.find(fd);
  if (it == impl_->Entries.end()) return;
  {
    MutexLock lock(impl_->Mu);
    impl_->Watched.erase(fd);
  }
  impl_->Poke();
  // Removed while the look tells: the entry (perhaps the one being told) lives until it ends.
  it->second->Gone = true;
  if (impl_->Telling) impl_->Retired.push_back(std::move(it->second));
  impl_->Entries.erase(it);
}

int SessionSockets::CopySocket(int fd) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(static_cast<SOCKET>(fd), GetCurrentProcessId(), &info) != 0) return -1;
  SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

void SessionSockets::CloseSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

int SessionSockets::PendingError(int fd) {
  int e = 0;
  int len = sizeof e;
  return ::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) == 0 ? e : 0;
}

}  // namespace tavlo
