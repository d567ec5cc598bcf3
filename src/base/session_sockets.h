// Readiness of the sockets the session thread reads itself (through libraries that own the
// reads), looked at once per round of that thread.
//
// A wait on a socket through the io_context re-arms the socket in the kernel every time, one
// system call per report. Here each socket is registered once, level-triggered, in an epoll set of
// its own; the io_context waits on that set, and one look per round tells every ready socket.
// A socket reported ready stays so until it is read: whoever is told must read it (or remove it)
// before the next round, or hear of it again then.
//
// Linux: an epoll set (session_sockets_linux.cpp); Windows: a poller thread of its own that
// hands the ready sockets to the session thread (session_sockets_windows.cpp).
//
// Session thread only (CopySocket and CloseSocket: any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tavlo {

class SessionSockets {
 public:
  // Ready events, as bits.
  static constexpr uint32_t kReadable = 0x001;
  static constexpr uint32_t kWritable = 0x004;
  static constexpr uint32_t kError = 0x008;
  static constexpr uint32_t kHangUp = 0x010;

  // Told of the socket's ready events (kReadable, kWritable, kError, kHangUp).
  using Ready = std::function<void(uint32_t events)>;

  // The set of the session thread, made on first use.
  static SessionSockets& Instance();

  // Watches fd for events (kReadable and/or kWritable; errors and hang-ups always): 0, or an
  // error number.
  int Add(int fd, uint32_t events, Ready ready);
  // Changes what fd is watched for: one system call, so callers tell only of a change.
  void Modify(int fd, uint32_t events);
  // Ends the watch; must come before fd is closed, because the kernel keeps a registration while
  // any copy of the socket stays open.
  void Remove(int fd);

  // A copy of socket fd that stays ours when its owner closes its own (-1 on failure), so no
  // other socket that gets the number can be mistaken for it; and its closing.
  static int CopySocket(int fd);
  static void CloseSocket(int fd);
  // The error a broken socket holds (SO_ERROR), 0 when there is none or it cannot be read.
  static int PendingError(int fd);

  SessionSockets(const SessionSockets&) = delete;
  SessionSockets& operator=(const SessionSockets&) = delete;

 private:
  SessionSockets();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo
