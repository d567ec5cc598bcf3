// The account way to the phone: while the phone holds a wake window open ("meta/hubwake"), the
// hub polls the account for command documents and camera requests every couple of seconds and
// answers them with result and image documents. Outside a window only the wake document is read.
//
// Thread-safety: Start and Stop from any thread. The passes run one at a time on the blocking
// pool; the loop's state is its own. Tests call the passes directly.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/runtime.h"
#include "remote/relay_backend.h"

namespace tavlo {

struct RemoteRequestsOptions {
  std::chrono::milliseconds Idle{20000};         // signed out, development mode, or no window
  std::chrono::milliseconds Pass{2000};          // between passes inside a window
  std::chrono::milliseconds WakeRead{20000};     // wake document read at least this often
  std::chrono::milliseconds WakeReadOpen{10000}; // ... and this often inside a window
  std::chrono::milliseconds CommandMaxAge{120000};
  std::chrono::milliseconds ImageEvery{2000};    // per printer
};

class RemoteRequests {
 public:
  explicit RemoteRequests(RelayBackend* hub, RemoteRequestsOptions opt = {});
  ~RemoteRequests();
  RemoteRequests(const RemoteRequests&) = delete;
  RemoteRequests& operator=(const RemoteRequests&) = delete;

  void Start();
  void Stop();

  // One turn of the loop; returns how long to wait before the next.
  std::chrono::milliseconds Turn();
  // One pass each over the command documents and the camera requests under `base`.
  void ProcessCommands(const std::string& base);
  void ProcessCamera(const std::string& base);

 private:
  RelayBackend* const hub_;
  const RemoteRequestsOptions opt_;
  TimePoint wakeEnd_ = kZeroTime;
  TimePoint lastWakeRead_ = kZeroTime;
  std::set<std::string> liveImages_;
  std::map<std::string, TimePoint> lastImage_;
  std::chrono::milliseconds next_{0};
  std::unique_ptr<PeriodicTask> task_;  // last: stopped before the state above goes
};

}  // namespace tavlo
