// The monitor of one Bambu Lab printer in LAN mode: an MQTT session over TLS to the printer's own
// broker, the printer's partial reports merged into one state, the events read from that state
// (job finished, failed, paused, filament ran out, printer warnings, spool inserted), the job
// and summary records, and the pause/resume/stop commands.
//
// Thread-safety: every public operation may be called from any thread. mu_ guards the state and
// the printer record; the network loop runs in a thread of the monitor's own and never holds mu_
// while it talks to the broker. Events go to the sink after mu_ is released, except the live job
// of a job that has just finished, which is handed over with mu_ held (the sink never waits).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/printer.h"
#include "base/record.h"
#include "core/events.h"
#include "devices/jobfiles/jobfiles.h"

struct mosquitto;
struct mosquitto_message;

namespace tavlo {

// Reads the filament use of a job from the printer (job name, job file); nullopt when none.
using SliceFetcher =
    std::function<std::optional<SliceInfo>(const PrinterInfo&, const std::string&, const std::string&)>;

// Durations and ports of the monitor; tests shorten them.
struct BambuOptions {
  int port = 8883;
  std::chrono::seconds keepAlive{60};
  std::chrono::milliseconds firstRetry{10'000};      // between attempts until the first success
  std::chrono::milliseconds reconnectMin{1'000};     // after a lost connection, doubling ...
  std::chrono::milliseconds reconnectMax{120'000};   // ... up to this
  std::chrono::milliseconds connectTimeout{30'000};  // TCP + TLS + MQTT handshake
  std::chrono::milliseconds loopTick{100};           // one mosquitto_loop wait while connecting
  std::chrono::milliseconds connectedTick{1'000};    // the same once connected
  std::chrono::milliseconds commandWait{5'000};      // the broker's acknowledgement of a command
  std::chrono::seconds pushallEvery{300};
  std::chrono::seconds liveEvery{15};
  FtpsOptions ftps;      // for the default job-file fetcher
  SliceFetcher fetch;    // empty: the job's 3MF, else its G-code, over FTPS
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

  bool PreferVideo() override { return false; }
  Result<std::string> VideoKeyframe() override;

  // One decoded report ("print" object). Public for tests of the event detection.
  void handle(const Record& print);
  // A raw report payload as it comes off the report topic.
  void onMessage(const std::string& payload);
  // Sends the full-state request when forced or more than pushallEvery after the last one.
  // Returns whether it was due.
  bool pushall(bool force);

  bool connected();
  Record stateCopy();
  int pushallCount() const { return pushalls_.load(); }

 private:
  Record jobLocked();
  Record liveJobLocked();
  std::optional<Record> liveDueLocked(const std::string& word);
  // The result of a job's analysis; dropped when another job started meanwhile.
  void storeSlice(SliceInfo s, const std::string& file, const std::string& identity);
  void runLoop();
  void onConnect(int rc);
  void onDisconnect(int rc);
  void onPublish(int mid);
  bool waitStop(std::chrono::milliseconds d);
  std::string clientID() const;

  const BambuOptions opt_;
  EventSink* const hub_;

  std::mutex mu_;
  // guarded by mu_
  PrinterInfo p_;
  std::string slotSig_;
  TimePoint lastLive_ = kZeroTime;
  Record state_ = Record::object();
  bool connected_ = false;
  TimePoint lastSeen_ = kZeroTime;
  std::shared_ptr<const SliceInfo> slice_;
  std::string jobKey_;
  std::string prevGState_;
  std::optional<std::map<std::string, bool>> prevSlots_;
  std::set<std::string> hmsSeen_;
  bool baselined_ = false;
  TimePoint lastPushall_ = kZeroTime;
  bool started_ = false;

  // The client: created and destroyed by the loop thread; other threads publish through it
  // while holding netMu_ (never together with mu_).
  std::mutex netMu_;
  mosquitto* client_ = nullptr;  // guarded by netMu_
  std::string serial_;           // fixed at Start, for the topics

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // guarded by stopMu_
  std::thread loop_;

  // Acknowledgements of commands (QoS 1), by message id.
  std::mutex ackMu_;
  std::condition_variable ackCv_;
  std::map<int, bool> acks_;  // guarded by ackMu_: pending -> false, acknowledged -> true
  std::deque<int> early_;     // guarded by ackMu_: acknowledged before anyone waited

  std::atomic<int> pushalls_{0};
  // Written by the loop thread's callbacks, read by the loop.
  std::atomic<bool> sessionUp_{false};
  std::atomic<int> refused_{0};
};

// The maker the program's monitor factory uses for "bambu" printers.
std::shared_ptr<Monitor> NewBambuMonitor(const PrinterInfo& p, EventSink* hub, BambuOptions opt = {});

}  // namespace tavlo
