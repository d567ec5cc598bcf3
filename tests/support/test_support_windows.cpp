// The test helpers for the Windows edition's tests under Wine: those the unit tests built there
// use. The child processes and port waits serve tests with Linux peers, which are not built for
// Windows (tools/wine_e2e.py starts the peers from outside).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/wide_windows.h"
#include "support/test_support.h"

namespace tavlo::test {

std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(std::filesystem::path(widen(path)), std::ios::binary | std::ios::trunc);
  out << text;
}

TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    std::filesystem::path p =
        base / ("tavlo-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64() % 100000) +
                "-" + std::to_string(i));
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = narrow(p.wstring());
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(widen(path_)), ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  // An empty value removes the variable on Windows, as unsetting does.
  _putenv_s(name_.c_str(), value ? value->c_str() : "");
}

ScopedEnv::~ScopedEnv() { _putenv_s(name_.c_str(), old_ ? old_->c_str() : ""); }

namespace {
struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};

SOCKET boundSocket(const std::string& host, int port) {
  static Winsock once;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}
}  // namespace

int freePort(const std::string& host) {
  SOCKET s = boundSocket(host, 0);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

}  // namespace tavlo::test
