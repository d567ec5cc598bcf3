// The test helpers for the Windows edition's tests under Wine. Child processes are Windows
// programs here; the Linux peers (brokers, servers, emulators) are started from outside by
// tools/wine_e2e.py, so the tests that need them are not built for Windows.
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

std::string hubBinary() {
  if (const char* b = std::getenv("TAVLO_BIN"); b && *b) return b;
  return std::string(TAVLO_BINARY_DIR) + "/src/varnitel-tavlo.exe";
}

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
std::wstring quoteArg(const std::string& a) {
  std::wstring w = widen(a), out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : w) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}
}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  wchar_t file[MAX_PATH];
  GetTempFileNameW(dir, L"tvc", 0, file);
  logPath_ = narrow(file);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE log = CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  std::wstring cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + quoteArg(a);
  // The child's environment: ours with `env` on top.
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring kv = p;
      size_t eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) vars[widen(k)] = widen(v);
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  block += L'\0';
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = INVALID_HANDLE_VALUE;
  si.hStdOutput = log;
  si.hStdError = log;
  PROCESS_INFORMATION pi{};
  std::wstring wcwd = widen(cwd);
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                     block.data(), wcwd.empty() ? nullptr : wcwd.c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    handle_ = pi.hProcess;
    pid_ = static_cast<pid_t>(pi.dwProcessId);
  }
  CloseHandle(log);
}

ChildProcess::~ChildProcess() {
  Stop();
  if (handle_) CloseHandle(handle_);
  DeleteFileW(widen(logPath_).c_str());
}

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  if (!handle_) return -1;
  if (WaitForSingleObject(handle_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  return exit_ = static_cast<int>(code);
}

void ChildProcess::Stop() {
  if (!handle_ || exit_) return;
  TerminateProcess(handle_, 1);
  Wait(std::chrono::seconds(5));
}

std::string ChildProcess::Output() const { return readFile(logPath_); }

namespace {
struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};

SOCKET boundSocket(const std::string& host, int port, bool connectTo) {
  static Winsock once;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  int rc = connectTo ? ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a)
                     : ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}
}  // namespace

bool waitForPort(const std::string& host, int port, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        SOCKET s = boundSocket(host, port, true);
        if (s == INVALID_SOCKET) return false;
        closesocket(s);
        return true;
      },
      timeout);
}

bool waitForDisplay(const std::string&, std::chrono::milliseconds) { return false; }

int freePort(const std::string& host) {
  SOCKET s = boundSocket(host, 0, false);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

}  // namespace tavlo::test
