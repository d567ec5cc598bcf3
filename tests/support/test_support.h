// Helpers shared by the tests: temporary folders, environment overrides, child processes for
// real test peers (brokers, servers, emulators), and waiting without fixed sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::test {

// Path of a file in the source tree (for test data and tools).
std::string sourcePath(const std::string& rel);
// The hub program built alongside the tests.
std::string hubBinary();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullopt, unsets) an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A child process with its output captured to a file; killed (SIGTERM, then SIGKILL) with its
// process group when the object goes. Its standard input is empty, or with `input` a stream
// that Write feeds (its end reaches the child when the object goes or at CloseInput).
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               std::string cwd = "", bool input = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits for the exit; returns the exit code (128+signal when killed), or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Stop();  // SIGTERM then SIGKILL after 3 s
  std::string Output() const;  // stdout and stderr so far
  // Writes all of `text` to the child's standard input; false when it cannot take it (gone).
  bool Write(const std::string& text);
  void CloseInput();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> exit_;
  std::string logPath_;
};

// Polls `pred` every 20 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// True once a TCP connection to host:port succeeds (within timeout).
bool waitForPort(const std::string& host, int port, std::chrono::milliseconds timeout);
// True once the X server of `display` (":90") takes connections. Its socket file proves nothing:
// the one a server before left behind may still be there while the new server starts. Start
// Xvfb with -noreset: otherwise this probe, as the last client to leave, resets the server and
// the client after it may meet it mid-reset.
bool waitForDisplay(const std::string& display, std::chrono::milliseconds timeout);
// A port that was free on host a moment ago.
int freePort(const std::string& host = "127.0.0.1");

}  // namespace tavlo::test
