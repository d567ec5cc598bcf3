#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tavlo::test {

std::string hubBinary() {
  if (const char* b = std::getenv("TAVLO_BIN"); b && *b) return b;
  return std::string(TAVLO_BINARY_DIR) + "/src/varnitel-tavlo";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavlo-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd,
                           bool input) {
  char tmpl[] = "/tmp/tavlo-child-XXXXXX";
  int logFd = ::mkostemp(tmpl, O_CLOEXEC);
  logPath_ = tmpl;
  // All the child needs is made before the fork. The tests run threads (the hub's, curl's), and a
  // lock one of them held at the fork stays held in the child for good: the sanitizers' allocator
  // is one, so a child that allocated before exec hung now and then. After the fork only system
  // calls.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view var = *e;
    if (!env.contains(std::string(var.substr(0, var.find('='))))) vars.emplace_back(var);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // A socket rather than a pipe, so that a write to a child that is gone fails instead of
  // raising SIGPIPE in the test.
  int in[2] = {-1, -1};
  int devnull = -1;
  if (input) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) in[0] = in[1] = -1;
    devnull = in[1];
    input_ = in[0];
  } else {
    devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test that dies leaves no peer behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(devnull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(devnull);
  ::close(logFd);
}

ChildProcess::~ChildProcess() {
  CloseInput();
  Stop();
  ::unlink(logPath_.c_str());
}

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exit_;
    }
    if (r < 0) return exit_ = -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Stop() {
  if (pid_ <= 0 || exit_) return;
  ::kill(-pid_, SIGTERM);
  if (!Wait(std::chrono::seconds(3))) {
    ::kill(-pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

std::string ChildProcess::Output() const { return readFile(logPath_); }

bool ChildProcess::Write(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = input_ < 0 ? -1 : ::send(input_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

namespace {
bool tryConnect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

bool waitForPort(const std::string& host, int port, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return tryConnect(host, port); }, timeout);
}

bool waitForDisplay(const std::string& display, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return ChildProcess({"xwininfo", "-root"}, {{"DISPLAY", display}}).Wait(timeout) == 0; },
                   timeout);
}

int freePort(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace tavlo::test
