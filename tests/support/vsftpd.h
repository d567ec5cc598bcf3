// vsftpd with implicit TLS as a Bambu Lab printer's FTPS server, on a loopback address of the
// test's own (so port 990 can be used side by side): user "bblp" with the access code as
// password, TLS 1.2 at most, data connections required to resume the control session, passive
// ports on the same address, `root` served as "/".
//
// Needs root (it creates the local user "bblp" and a PAM service file when they are missing).
// All tests share one "bblp" password, so they all pass kVsftpdAccessCode. Servers on the same
// address and port (ctest runs the cases of one program side by side) take turns.
#pragma once

#include <memory>
#include <string>

#include "support/test_support.h"

namespace tavlo::test {

inline constexpr const char* kVsftpdAccessCode = "31415926";

class VsftpdServer {
 public:
  // Starts vsftpd on address:port serving `root` (made world-readable). Check Ok() / Error().
  VsftpdServer(std::string address, std::string root, int port = 990,
               std::string accessCode = kVsftpdAccessCode);
  ~VsftpdServer();
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  // vsftpd's own log (protocol lines included), for failure messages.
  std::string Log() const;

 private:
  std::string address_;
  int port_;
  TempDir dir_;
  int lockFd_ = -1;  // held while the server runs: test cases of one program may run at once
  std::unique_ptr<ChildProcess> proc_;
  std::string error_;
};

}  // namespace tavlo::test
