// Readiness of the sockets the session thread reads itself (through libraries that own the
// reads), looked at once per round of that thread.
//
// A wait on a socket through the io_context re-arms the socket in the kernel every time, one
// system call per report. Here each socket is registered once, level-triggered, in an epoll set of
// its own; the io_context waits on that set, and one look per round tells every ready socket.
// A socket reported ready stays so until it is read: whoever is told must read it (or remove it)
// before the next round, or hear of it again then.
//
// Session thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tavlo {

class SessionSockets {
 public:
  // Told of the socket's ready events (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP).
  using Ready = std::function<void(uint32_t events)>;

  // The set of the session thread, made on first use.
  static SessionSockets& Instance();

  // Watches fd for events (EPOLLIN and/or EPOLLOUT; errors and hang-ups always): 0, or errno.
  int Add(int fd, uint32_t events, Ready ready);
  // Changes what fd is watched for: one system call, so callers tell only of a change.
  void Modify(int fd, uint32_t events);
  // Ends the watch; must come before fd is closed, because the kernel keeps a registration while
  // any copy of the socket stays open.
  void Remove(int fd);

  SessionSockets(const SessionSockets&) = delete;
  SessionSockets& operator=(const SessionSockets&) = delete;

 private:
  SessionSockets();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo
