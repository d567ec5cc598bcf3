// The account way to the phone: while the phone holds a wake window open ("meta/hubwake"), the
// hub polls the account for command documents and camera requests every couple of seconds and
// answers them with result and image documents. Outside a window only the wake document is read.
//
// Thread-safety: Start and Stop from any thread. The loop is one coroutine: its account calls
// run on the blocking pool, and a camera's wait for a picture holds no thread (camera_call.h).
// The passes run one at a time; the loop's state is its own. Tests call the passes directly.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/runtime.h"
#include "remote/relay_backend.h"

namespace tavlo {

struct RemoteRequestsOptions {
  std::chrono::milliseconds Idle{20000};          // signed out, development mode, or no window
  std::chrono::milliseconds Pass{2000};           // between passes inside a window
  std::chrono::milliseconds WakeRead{20000};      // wake document read at least this often
  std::chrono::milliseconds WakeReadOpen{10000};  // ... and this often inside a window
  std::chrono::milliseconds CommandMaxAge{120000};
  std::chrono::milliseconds ImageEvery{2000};  // per printer
};

class RemoteRequests {
 public:
  explicit RemoteRequests(RelayBackend* hub, RemoteRequestsOptions opt = {});
  ~RemoteRequests();
  RemoteRequests(const RemoteRequests&) = delete;
  RemoteRequests& operator=(const RemoteRequests&) = delete;

  void Start();
  void Stop();

  // One turn of the loop; returns how long to wait before the next. Blocks until it is done.
  std::chrono::milliseconds Turn();
  // One pass each over the command documents and the camera requests under `base`. Block until
  // done.
  void ProcessCommands(const std::string& base);
  void ProcessCamera(const std::string& base);

 private:
  asio::awaitable<std::chrono::milliseconds> turn();
  // Reads the wake document when due; the base path while a window is open, else "" (and the
  // camera images written are deleted). Blocking.
  std::string wakeWindow();
  asio::awaitable<void> processCamera(std::string base);

  RelayBackend* const hub_;
  const RemoteRequestsOptions opt_;
  TimePoint wakeEnd_ = kZeroTime;
  std::optional<MonoTime> lastWakeRead_;  // none before the first read
  std::set<std::string> liveImages_;
  std::string imagesUid_;  // the account liveImages_ were written for
  std::map<std::string, MonoTime> lastImage_;  // when each printer's last image was taken
  std::unique_ptr<Task> task_;                   // last: stopped before the state above goes
};

}  // namespace tavlo
