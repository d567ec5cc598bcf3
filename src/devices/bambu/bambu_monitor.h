// The monitor of one Bambu Lab printer in LAN mode: an MQTT session over TLS to the printer's own
// broker, the printer's partial reports merged into one state, the events read from that state
// (job finished, failed, paused, filament ran out, printer warnings, spool inserted), the job
// and summary records, and the pause/resume/stop commands.
//
// Thread-safety: every public operation may be called from any thread. mu_ guards the state and
// the printer record. The MQTT session runs as a coroutine on the runtime's session thread
// (libmosquitto's external loop on Asio waits), so a farm of printers costs no thread each; the
// client is touched only on that thread and never with mu_ held. Events go to the sink after mu_
// is released, except the live job of a job that has just finished, which is handed over with
// mu_ held (the sink never waits). A new job's file is analysed on the transfer pool
// (base/runtime.h), never waited for; Stop tells a queued or running analysis to drop its result.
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
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/printer.h"
#include "base/record.h"
#include "camera/bambu_camera.h"
#include "core/events.h"
#include "core/job_memory.h"
#include "devices/jobfiles/jobfiles.h"
#include "devices/report_merge.h"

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
  std::chrono::milliseconds LoopTick{100};           // the longest wait for the socket while connecting
  std::chrono::milliseconds ConnectedTick{5'000};    // the same once connected: pings go out this late at most
  std::chrono::milliseconds CommandWait{5'000};      // the broker's acknowledgement of a command
  std::chrono::seconds PushallEvery{300};
  std::chrono::seconds LiveEvery{15};
  // Where the job under way is remembered, so that a hub started after the printer finished it
  // still reports that finish; none: not remembered.
  JobMemory* Jobs = nullptr;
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
  void OnMessageForTest(std::string_view payload) { onMessage(payload); }
  bool PushallForTest(bool force) { return pushall(force); }
  bool ConnectedForTest();
  Record StateForTest();
  int PushallCountForTest() const { return pushalls_.load(); }

 private:
  // One decoded report ("print" object).
  void handle(const Record& print);
  // A raw report payload as it comes off the report topic.
  void onMessage(std::string_view payload);
  // Merges a report into state_ with `merge` (under mu_; false when the report is unreadable)
  // and acts on what changed. `merge` sets the bits of kWatched members it changed.
  void process(const std::function<bool(Record& state, uint32_t& changed)>& merge);
  // Sends the full-state request when forced or more than PushallEvery after the last one.
  // Returns whether it was due.
  bool pushall(bool force);
  Record jobLocked() REQUIRES(mu_);
  Record liveJobLocked() REQUIRES(mu_);
  std::optional<Record> liveDueLocked(const std::string& word) REQUIRES(mu_);
  // The result of a job's analysis (none when it failed); dropped when another job started
  // meanwhile.
  void storeSlice(std::optional<SliceInfo> s, const std::string& file, const std::string& identity);
  Event finishEventLocked(const std::string& key, const std::string& name, const std::string& jobRef) REQUIRES(mu_);
  // Keeps the job under way in the job memory (again: also when it is the one kept already).
  void rememberJobLocked(const std::string& key, const std::string& identity, const std::string& jobRef,
                         bool again = false) REQUIRES(mu_);
  void forgetJobLocked(const std::string& key) REQUIRES(mu_);
  boost::asio::awaitable<void> session();
  static constexpr int kNoClient = -1000;
  struct Published {
    int Rc = kNoClient;  // libmosquitto's result; kNoClient when there was no client
    int Mid = 0;
    uint64_t Conn = 0;  // the connection it went out on
  };
  // Publishes on the session thread (waiting for it from other threads).
  Published publish(const std::string& topic, std::string_view payload, int qos);
  // Ends the session's current wait so it looks at its client again (session thread only).
  void kick();
  // Runs fn on the session thread; Stop waits until every such fn has run.
  void onSessionThread(std::function<void()> fn);
  bool stopping();
  void onConnect(int rc);
  void onDisconnect(int rc);
  void onPublish(int mid);
  void onLog(const char* line);
  std::string clientID() const;

  const BambuOptions opt_;
  EventSink* const hub_;

  Mutex mu_;
  PrinterInfo p_ GUARDED_BY(mu_);
  std::string slotSig_ GUARDED_BY(mu_);
  std::optional<MonoTime> lastLive_ GUARDED_BY(mu_);  // none before the first
  Record state_ GUARDED_BY(mu_) = Record::object();
  ReportCursor cursor_ GUARDED_BY(mu_);  // where the last report's members are in state_
  bool connected_ GUARDED_BY(mu_) = false;
  TimePoint lastSeen_ GUARDED_BY(mu_) = kZeroTime;
  std::shared_ptr<const SliceInfo> slice_ GUARDED_BY(mu_);
  std::string jobKey_ GUARDED_BY(mu_);
  std::string remembered_ GUARDED_BY(mu_);     // the identity kept in the job memory, if any
  std::string rememberedRef_ GUARDED_BY(mu_);
  // A finish found at start whose grams wait for the job file: (identity, job reference).
  std::optional<std::pair<std::string, std::string>> pendingFinish_ GUARDED_BY(mu_);
  std::string prevGState_ GUARDED_BY(mu_);
  std::optional<std::map<std::string, bool>> prevSlots_ GUARDED_BY(mu_);
  std::set<std::string> hmsSeen_ GUARDED_BY(mu_);
  bool baselined_ GUARDED_BY(mu_) = false;
  bool runOutStage_ GUARDED_BY(mu_) = false;  // "stg_cur" read 6 when last looked at
  TimePoint lastPushall_ GUARDED_BY(mu_) = kZeroTime;
  bool started_ GUARDED_BY(mu_) = false;

  // The session thread, the session's waits and its client: all used on that thread only.
  boost::asio::io_context::executor_type exec_;
  struct Waits;
  Waits* waits_ = nullptr;  // while the session runs
  mosquitto* client_ = nullptr;
  std::string serial_;  // fixed at Start, for the topics

  Mutex stopMu_;
  CondVar stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;
  bool running_ GUARDED_BY(stopMu_) = false;  // the session coroutine has not returned yet
  int posted_ GUARDED_BY(stopMu_) = 0;        // onStrand functions not yet run
  // Tells job analyses still queued or running to drop their results.
  std::stop_source analysisStop_;

  // Acknowledgements of commands (QoS 1), by connection and message id: every connection numbers
  // its messages from 1 again.
  using AckKey = std::pair<uint64_t, int>;
  Mutex ackMu_;
  CondVar ackCv_;
  std::map<AckKey, bool> acks_ GUARDED_BY(ackMu_);  // pending -> false, acknowledged -> true
  std::deque<AckKey> early_ GUARDED_BY(ackMu_);     // acknowledged before anyone waited
  // The number of the current connection attempt; changed on the session thread.
  std::atomic<uint64_t> session_{0};
  // When the client sent a ping that is still unanswered (steady clock, ns); 0 when none.
  std::atomic<int64_t> pingSent_{0};

  std::atomic<int> pushalls_{0};
  // Written by the client's callbacks, read by the session.
  std::atomic<bool> sessionUp_{false};
  std::atomic<int> refused_{0};

  BambuCamera camera_;
};

// The maker the program's monitor factory uses for "bambu" printers.
std::shared_ptr<Monitor> newBambuMonitor(const PrinterInfo& p, EventSink* hub, BambuOptions opt = {});

}  // namespace tavlo
