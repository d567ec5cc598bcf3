// A small FTP client with implicit TLS, just large enough to read one file or one directory
// listing from a Bambu Lab printer (port 990, passive mode, TLS on the data connections too).
// No active mode, no uploads, no QUIT: the caller drops the connection when it is done.
//
// Blocking: every call runs on the calling thread (a background task, never an io_context
// thread) and ends within its time limit. An FtpsConn is used by one task at a time; every job
// analysis opens its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devices/jobfiles/byte_source.h"

namespace tavlo {

// Port and time limits of one connection. Tests pass another port or shorter limits.
struct FtpsOptions {
  int Port = 990;
  std::chrono::milliseconds Dial{15'000};        // TCP connect + TLS handshake of the control
  std::chrono::milliseconds Reply{30'000};       // one whole reply, all its lines
  std::chrono::milliseconds Write{30'000};       // writing one command
  std::chrono::milliseconds DataConnect{15'000}; // TCP connect of a data connection
  std::chrono::milliseconds Transfer{240'000};   // one whole data transfer, handshake included
  std::chrono::milliseconds FinalReply{3'000};   // the control line read after a transfer
  // A data connection that brings fewer than StallBytes within Stall (its handshake included)
  // makes no progress and is cut, whatever is left of Transfer: a server that stalls, or sends a
  // byte now and then, costs that long instead of the whole transfer limit.
  std::chrono::milliseconds Stall{15'000};
  size_t StallBytes = 16 * 1024;
  // Requested: whatever runs is cut at once and fails with "FTPS indirmesi durduruldu".
  std::stop_token Cancel;
};

inline constexpr size_t kFtpsListingLimit = 1'048'576;   // NLST
inline constexpr size_t kFtpsFileLimit = 134'217'728;    // anything else

// What Stream() did: whether the data connection was opened (the server accepted the command)
// and the failure that ended it, if any.
struct FtpsStreamResult {
  bool Opened = false;
  std::optional<Error> Failure;
};

class FtpsConn {
 public:
  ~FtpsConn();
  FtpsConn(const FtpsConn&) = delete;
  FtpsConn& operator=(const FtpsConn&) = delete;

  // The last line of the next reply (multi-line replies are read to their end).
  Result<std::string> Reply();
  // Sends one command and returns its reply's last line. A text holding CR, LF or NUL is
  // refused before anything is written.
  Result<std::string> Cmd(std::string_view text);
  // USER bblp, PASS code (must answer 230), then TYPE I, PBSZ 0, PROT P.
  Result<void> Login(const std::string& accessCode);
  // One passive transfer whose data `consume` reads. A command the server refuses gives
  // opened = false and no error.
  FtpsStreamResult Stream(std::string_view command,
                          const std::function<Result<void>(ByteSource&)>& consume);
  // One passive transfer into memory: at most 1 MiB for NLST, 128 MiB otherwise. A refused
  // command gives empty bytes and no error; bytes that arrived before a read error are kept.
  Result<std::string> Transfer(std::string_view command);
  // Closes the control connection (no QUIT). Also done by the destructor.
  void Close();

  const std::string& Host() const;

  struct Impl;  // opaque outside ftps_conn.cpp

 private:
  friend Result<std::unique_ptr<FtpsConn>> ftpsDial(const std::string&, const FtpsOptions&);
  explicit FtpsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> d_;
};

// Connects to host:port (990 unless told), performs the TLS handshake (no certificate check,
// TLS 1.2 at most) and reads the greeting, whose code is not examined.
Result<std::unique_ptr<FtpsConn>> ftpsDial(const std::string& host, const FtpsOptions& opts = {});

}  // namespace tavlo
