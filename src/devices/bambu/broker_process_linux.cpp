#include "devices/bambu/broker_process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tavlo {

struct BrokerProcess::Impl {
  pid_t Pid = -1;
  int In = -1;  // the write end of its standard input
  bool Reaped = false;
};

Result<std::unique_ptr<BrokerProcess>> BrokerProcess::Start(const std::vector<std::string>& argv,
                                                            const std::string& logPath) {
  if (argv.empty()) return fail("program yok");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[0]);
  if (rc != 0) {
    ::close(pipeFds[1]);
    if (rc == ENOENT) return fail(argv[0] + " bulunamadı (Debian'da: sudo apt install mosquitto)");
    return fail(argv[0] + ": " + std::strerror(rc));
  }
  std::unique_ptr<BrokerProcess> p(new BrokerProcess());
  p->d_ = std::make_unique<Impl>();
  p->d_->Pid = pid;
  p->d_->In = pipeFds[1];
  return p;
}

std::string BrokerProcess::Unavailable() { return ""; }

BrokerProcess::~BrokerProcess() { Stop(); }

bool BrokerProcess::Alive() {
  if (!d_ || d_->Reaped) return false;
  int status = 0;
  pid_t r = ::waitpid(d_->Pid, &status, WNOHANG);
  if (r == d_->Pid || (r == -1 && errno == ECHILD)) d_->Reaped = true;
  return !d_->Reaped;
}

bool BrokerProcess::Write(std::string_view text) {
  if (!d_ || d_->In == -1) return false;
  while (!text.empty()) {
    // MSG_NOSIGNAL does not exist for pipes: a broker that went away must not end the hub.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    ssize_t n = ::write(d_->In, text.data(), text.size());
    int err = errno;
    if (n < 0 && err == EPIPE) {
      timespec zero{};
      sigtimedwait(&block, nullptr, &zero);  // the pending SIGPIPE of this thread
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0) {
      if (err == EINTR) continue;
      return false;
    }
    text.remove_prefix(size_t(n));
  }
  return true;
}

void BrokerProcess::Stop(std::chrono::milliseconds grace) {
  if (!d_) return;
  if (d_->In != -1) {
    ::close(d_->In);
    d_->In = -1;
  }
  if (!Alive()) return;
  ::kill(d_->Pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (Alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Alive()) {
    ::kill(d_->Pid, SIGKILL);
    int status = 0;
    ::waitpid(d_->Pid, &status, 0);
    d_->Reaped = true;
  }
}

std::string BrokerProcess::BesideProgram(const std::string& file) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  const std::filesystem::path dir = exe.parent_path();
  std::vector<std::filesystem::path> places{dir / file, dir.parent_path() / "lib/varnitel-tavlo" / file};
  // The build tree's tests and benchmarks run from their own folders.
  for (auto up = dir; !up.empty() && up != up.parent_path(); up = up.parent_path()) {
    if (up.filename() == "tests" || up.filename() == "bench") {
      places.push_back(up.parent_path() / "src" / file);
      break;
    }
  }
  for (const auto& p : places) {
    if (std::filesystem::is_regular_file(p, ec)) return p.string();
  }
  return "";
}

std::string BrokerProcess::UserName() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return "";
  return found->pw_name;
}

}  // namespace tavlo
