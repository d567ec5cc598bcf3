#include <spawn.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>

#include "base/log.h"
#include "base/platform.h"
#include "base/runtime.h"

extern char** environ;

namespace tavlo {

std::string localAppDataDir() {
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return v;
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v) return v;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share";
  return "";
}

namespace {

// Starts `prog url` without a shell, so nothing in the URL is interpreted.
int spawn(const char* prog, const std::string& url, pid_t* pid) {
  std::string arg = url;
  char* argv[] = {const_cast<char*>(prog), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(pid, prog, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// Collects the exit status of a child nobody waits for, so it leaves no zombie: when its process
// descriptor becomes readable (it has ended) on the io_context, or, on kernels without process
// descriptors, by a wait on the blocking pool.
void reapWhenDone(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    asio::post(Runtime::Instance().BlockingPool(), [pid] {
      int st = 0;
      ::waitpid(pid, &st, 0);
    });
    return;
  }
  auto d = std::make_shared<asio::posix::stream_descriptor>(Runtime::Instance().Io(), fd);
  d->async_wait(asio::posix::stream_descriptor::wait_read, [d, pid](const boost::system::error_code&) {
    int st = 0;
    ::waitpid(pid, &st, WNOHANG);
  });
}

// Waits at most `limit` for the child to end. True with its status when it ended, false when it
// still runs (then it is still ours to reap).
bool waitFor(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      *status = 0;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      ::usleep(20'000);  // kernels without process descriptors
    }
  }
  if (fd >= 0) ::close(fd);
  return true;
}

}  // namespace

void openBrowser(const std::string& url) {
  pid_t pid = 0;
  std::string err;
  if (int rc = spawn("xdg-open", url, &pid); rc != 0) {
    err = std::strerror(rc);
  } else {
    int status = 0;
    if (!waitFor(pid, kOpenerAnswerWait, &status)) {
      // Still running: in its generic mode xdg-open runs the browser itself in the foreground,
      // so the browser has started. Not waited for.
      reapWhenDone(pid);
      return;
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      err = "xdg-open çıkış kodu " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
  }
  if (err.empty()) return;
  logf("Tarayıcı açılamadı (%s), sensible-browser deneniyor", err.c_str());
  pid_t fallback = 0;
  // Not waited for: the browser may run for hours.
  if (spawn("sensible-browser", url, &fallback) == 0) reapWhenDone(fallback);
}

void makeOwnerOnlyFolders(const std::string& dir) {
  std::filesystem::path p(dir);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return;
  std::filesystem::path parent = p.parent_path();
  if (!parent.empty() && parent != p) makeOwnerOnlyFolders(parent.string());
  // chmod after mkdir: the umask may have taken bits from the mode given to mkdir.
  if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
}

std::tm localTime(std::time_t t, long* utcOffset) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (utcOffset) *utcOffset = tm.tm_gmtoff;
  return tm;
}

bool runningAsAdministrator() { return ::geteuid() == 0; }

void raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::optional<bool> claimInstance(int) { return std::nullopt; }

std::optional<bool> waitInstanceGone(int, std::chrono::milliseconds) { return std::nullopt; }

void connectStandardStreams() {}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace tavlo
