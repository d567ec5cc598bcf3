// The monitor of one Bambu Lab printer in LAN mode: an MQTT session over TLS to the printer's own
// broker, the printer's partial reports merged into one state, the events read from that state
// (job finished, failed, paused, filament ran out, printer warnings, spool inserted), the job
// and summary records, and the pause/resume/stop commands.
//
// Thread-safety: every public operation may be called from any thread. mu_ guards the state and
// the printer record; the network loop runs in a thread of the monitor's own and never holds mu_
// while it talks to the broker. Events go to the sink after mu_ is released, except the live job
// of a job that has just finished, which is handed over with mu_ held (the sink never waits).
// A new job's file is analysed on the transfer pool (base/runtime.h), never waited for; Stop
// tells a queued or running analysis to drop its result.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/printer.h"
#include "base/record.h"
#include "camera/bambu_camera.h"
#include "core/events.h"
#include "devices/jobfiles/jobfiles.h"

// libmosquitto's own names.
struct mosquitto;          // NOLINT(readability-identifier-naming)
struct mosquitto_message;  // NOLINT(readability-identifier-naming)

namespace tavlo {

// Reads the filament use of a job from the printer (job name, job file); nullopt when none.
using SliceFetcher =
    std::function<std::optional<SliceInfo>(const PrinterInfo&, const std::string&, const std::string&)>;

// Durations and ports of the monitor; tests shorten them.
struct BambuOptions {
  int Port = 8883;
  std::chrono::seconds KeepAlive{60};
  std::chrono::milliseconds PingTimeout{10'000};     // an unanswered ping drops the connection
  std::chrono::milliseconds FirstRetry{10'000};      // between attempts until the first success
  std::chrono::milliseconds ReconnectMin{1'000};     // after a lost connection, doubling ...
  std::chrono::milliseconds ReconnectMax{120'000};   // ... up to this
  std::chrono::milliseconds ConnectTimeout{30'000};  // TCP + TLS + MQTT handshake
  std::chrono::milliseconds LoopTick{100};           // one mosquitto_loop wait while connecting
  std::chrono::milliseconds ConnectedTick{1'000};    // the same once connected
  std::chrono::milliseconds CommandWait{5'000};      // the broker's acknowledgement of a command
  std::chrono::seconds PushallEvery{300};
  std::chrono::seconds LiveEvery{15};
  FtpsOptions Ftps;      // for the default job-file fetcher
  SliceFetcher Fetch;    // empty: the job's 3MF, else its G-code, over FTPS
  BambuCameraOptions Camera;
};

inline constexpr size_t kBambuReportLimit = 1 << 20;  // larger payloads are dropped unread
inline constexpr int kBambuMaxDepth = 64;             // deeper JSON is dropped

class BambuMonitor : public Monitor, public VideoSource, public std::enable_shared_from_this<BambuMonitor> {
 public:
  BambuMonitor(PrinterInfo p, EventSink* hub, BambuOptions opt = {});
  ~BambuMonitor() override;
  BambuMonitor(const BambuMonitor&) = delete;
  BambuMonitor& operator=(const BambuMonitor&) = delete;

  Result<> Command(const std::string& action) override;
  PrinterInfo Printer() override;
  void SetPrinter(const PrinterInfo& p) override;
  Result<std::string> Snapshot() override;
  void Start() override;
  void Stop() override;
  Record Summary() override;

  bool PreferVideo() override;
  Result<std::string> VideoKeyframe() override;

  // Hooks for tests of the event detection and the session, without a broker or with one.
  void HandleForTest(const Record& print) { handle(print); }
  void OnMessageForTest(const std::string& payload) { onMessage(payload); }
  bool PushallForTest(bool force) { return pushall(force); }
  bool ConnectedForTest();
  Record StateForTest();
  int PushallCountForTest() const { return pushalls_.load(); }

 private:
  // One decoded report ("print" object).
  void handle(const Record& print);
  // A raw report payload as it comes off the report topic.
  void onMessage(const std::string& payload);
  // Sends the full-state request when forced or more than PushallEvery after the last one.
  // Returns whether it was due.
  bool pushall(bool force);
  Record jobLocked() REQUIRES(mu_);
  Record liveJobLocked() REQUIRES(mu_);
  std::optional<Record> liveDueLocked(const std::string& word) REQUIRES(mu_);
  // The result of a job's analysis; dropped when another job started meanwhile.
  void storeSlice(SliceInfo s, const std::string& file, const std::string& identity);
  void runLoop();
  void onConnect(int rc);
  void onDisconnect(int rc);
  void onPublish(int mid);
  void onLog(const char* line);
  bool waitStop(std::chrono::milliseconds d);
  std::string clientID() const;

  const BambuOptions opt_;
  EventSink* const hub_;

  Mutex mu_;
  PrinterInfo p_ GUARDED_BY(mu_);
  std::string slotSig_ GUARDED_BY(mu_);
  TimePoint lastLive_ GUARDED_BY(mu_) = kZeroTime;
  Record state_ GUARDED_BY(mu_) = Record::object();
  bool connected_ GUARDED_BY(mu_) = false;
  TimePoint lastSeen_ GUARDED_BY(mu_) = kZeroTime;
  std::shared_ptr<const SliceInfo> slice_ GUARDED_BY(mu_);
  std::string jobKey_ GUARDED_BY(mu_);
  std::string prevGState_ GUARDED_BY(mu_);
  std::optional<std::map<std::string, bool>> prevSlots_ GUARDED_BY(mu_);
  std::set<std::string> hmsSeen_ GUARDED_BY(mu_);
  bool baselined_ GUARDED_BY(mu_) = false;
  TimePoint lastPushall_ GUARDED_BY(mu_) = kZeroTime;
  bool started_ GUARDED_BY(mu_) = false;

  // The client: created and destroyed by the loop thread; other threads publish through it
  // while holding netMu_ (never together with mu_).
  Mutex netMu_;
  mosquitto* client_ GUARDED_BY(netMu_) = nullptr;
  std::string serial_;  // fixed at Start, for the topics

  Mutex stopMu_;
  CondVar stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;
  std::thread loop_;
  // Tells job analyses still queued or running to drop their results.
  std::stop_source analysisStop_;

  // Acknowledgements of commands (QoS 1), by connection and message id: every connection numbers
  // its messages from 1 again.
  using AckKey = std::pair<uint64_t, int>;
  Mutex ackMu_;
  CondVar ackCv_;
  std::map<AckKey, bool> acks_ GUARDED_BY(ackMu_);  // pending -> false, acknowledged -> true
  std::deque<AckKey> early_ GUARDED_BY(ackMu_);     // acknowledged before anyone waited
  // The number of the current connection attempt; changed by the loop thread with netMu_ held.
  std::atomic<uint64_t> session_{0};
  // When the client sent a ping that is still unanswered (steady clock, ns); 0 when none.
  std::atomic<int64_t> pingSent_{0};

  std::atomic<int> pushalls_{0};
  // Written by the loop thread's callbacks, read by the loop.
  std::atomic<bool> sessionUp_{false};
  std::atomic<int> refused_{0};

  BambuCamera camera_;
};

// The maker the program's monitor factory uses for "bambu" printers.
std::shared_ptr<Monitor> newBambuMonitor(const PrinterInfo& p, EventSink* hub, BambuOptions opt = {});

}  // namespace tavlo
