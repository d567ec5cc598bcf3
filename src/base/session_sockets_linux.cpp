#include "base/session_sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"

namespace tavlo {

static_assert(SessionSockets::kReadable == EPOLLIN && SessionSockets::kWritable == EPOLLOUT &&
              SessionSockets::kError == EPOLLERR && SessionSockets::kHangUp == EPOLLHUP);

struct SessionSockets::Impl {
  struct Entry {
    bool Gone = false;  // removed while a look was telling
    Ready Fn;
  };

  explicit Impl(asio::io_context& io) : Set(io) {}

  asio::posix::stream_descriptor Set;  // the epoll set, waited on by the io_context
  std::unordered_map<int, std::unique_ptr<Entry>> Entries;
  std::vector<epoll_event> Events;
  // Entries removed while a look tells the others: freed when it ends.
  std::vector<std::unique_ptr<Entry>> Retired;
  bool Armed = false, Telling = false;

  void Arm() {
    if (Armed || Entries.empty()) return;
    Armed = true;
    Set.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      Armed = false;
      if (ec) {
        if (ec != asio::error::operation_aborted) logf("Oturum soketleri beklenemedi: %s", ec.message().c_str());
        return;
      }
      Look();
      // Those told read in handlers queued just now: look again only after them, or every socket
      // not read yet would be told again at once.
      asio::post(Set.get_executor(), [this] { Arm(); });
    });
  }

  void Look() {
    // Room for every socket in one call: a second call would tell the same ready sockets again.
    Events.resize(Entries.size() + 1);
    const int n = ::epoll_wait(Set.native_handle(), Events.data(), int(Events.size()), 0);
    Telling = true;
    for (int i = 0; i < n; ++i) {
      auto* e = static_cast<Entry*>(Events[size_t(i)].data.ptr);
      if (!e->Gone) e->Fn(Events[size_t(i)].events);
    }
    Telling = false;
    Retired.clear();
  }
};

SessionSockets::SessionSockets() : impl_(std::make_unique<Impl>(Runtime::Instance().SessionIo())) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd == -1) {
    logf("Oturum soketleri için epoll açılamadı: errno %d", errno);
    return;
  }
  impl_->Set.assign(fd);
}

SessionSockets& SessionSockets::Instance() {
  // Never destroyed, like the session thread it belongs to.
  static auto* s = new SessionSockets();
  return *s;
}

int SessionSockets::Add(int fd, uint32_t events, Ready ready) {
  if (!impl_->Set.is_open()) return EBADF;
  auto e = std::make_unique<Impl::Entry>();
  e->Fn = std::move(ready);
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = e.get();
  if (::epoll_ctl(impl_->Set.native_handle(), EPOLL_CTL_ADD, fd, &ev) == -1) return errno;
  impl_->Entries[fd] = std::move(e);
  impl_->Arm();
  return 0;
}

void SessionSockets::Modify(int fd, uint32_t events) {
  auto it = impl_->Entries.find(fd);
  if (it == impl_->Entries.end()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = it->second.get();
  ::epoll_ctl(impl_->Set.native_handle(), EPOLL_CTL_MOD, fd, &ev);
}

void SessionSockets::Remove(int fd) {
  auto it = impl_->Entries.find(fd);
  if (it == impl_->Entries.end()) return;
  epoll_event ev{};
  ::epoll_ctl(impl_->Set.native_handle(), EPOLL_CTL_DEL, fd, &ev);
  // Removed while the look tells: the entry (perhaps the one being told) lives until it ends.
  it->second->Gone = true;
  if (impl_->Telling) impl_->Retired.push_back(std::move(it->second));
  impl_->Entries.erase(it);
}

int SessionSockets::CopySocket(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void SessionSockets::CloseSocket(int fd) { ::close(fd); }

int SessionSockets::PendingError(int fd) {
  int e = 0;
  socklen_t len = sizeof e;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 ? e : 0;
}

}  // namespace tavlo
