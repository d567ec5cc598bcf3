// The monitor of one Bambu Lab printer in LAN mode: an MQTT session over TLS to the printer's own
// broker, the printer's partial reports merged into one state, the events read from that state
// (job finished, failed, paused, filament ran out, printer warnings, spool inserted), the job
// and summary records, and the pause/resume/stop commands.
//
// Thread-safety: every public operation may be called from any thread. mu_ guards the state and
// the printer record. The connection is an MqttSession (mqtt_session.h) on the runtime's session
// thread; its client is touched only on that thread and never with mu_ held, and the monitor
// hears of it through the session's handler calls, on that thread too. Events go to the sink
// after mu_ is released, except the live job of a job that has just finished, which is handed
// over with mu_ held (the sink never waits). A new job's file is analysed by the job-file
// downloads (jobfiles/job_downloads.h), one at a time per printer, never waited for; Stop and a
// newer job end the analysis under way. Lock order: mu_, then ackMu_.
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
#include "devices/bambu/bambu_share.h"
#include "devices/bambu/mqtt_session.h"
#include "devices/jobfiles/jobfiles.h"
#include "devices/report_merge.h"

namespace tavlo {

// Reads the filament use of a job from the printer (job name, job file); nullopt when none.
using SliceFetcher =
    std::function<std::optional<SliceInfo>(const PrinterInfo&, const std::string&, const std::string&)>;

// Durations and ports of the monitor; tests shorten them.
struct BambuOptions : MqttTimings {
  int Port = 8883;
  std::chrono::milliseconds CommandWait{5'000};      // the broker's acknowledgement of a command
  // After the acknowledgement, how long a command waits for the printer's own answer (a refusal
  // by its authorization control); a printer that does not answer has taken the command.
  std::chrono::milliseconds AnswerWait{3'000};
  std::chrono::seconds PushallEvery{300};
  std::chrono::seconds LiveEvery{15};
  // Where the job under way is remembered, so that a hub started after the printer finished it
  // still reports that finish; none: not remembered.
  JobMemory* Jobs = nullptr;
  FtpsOptions Ftps;      // for the default job-file fetcher
  SliceFetcher Fetch;    // empty: the job's 3MF, else its G-code, over FTPS
  BambuCameraOptions Camera;
  // The shared connection the printer's reports go out through while it is shared; none: never.
  BambuShare* Share = nullptr;
};

inline constexpr size_t kBambuReportLimit = 1 << 20;  // larger payloads are dropped unread
inline constexpr int kBambuMaxDepth = 64;             // deeper JSON is dropped

// The result text of a command the printer's authorization control refused.
inline constexpr const char* kBambuCommandRefused =
    "yazıcı komutu reddetti: duraklat, devam ve durdur için yazıcı LAN Only modunda ve Developer Mode açık olmalı";

class BambuMonitor : public Monitor,
                     public VideoSource,
                     public std::enable_shared_from_this<BambuMonitor>,
                     private MqttSession::Handler {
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
  Record StateForTest();  // the kept members, frozen ones read back
  static const MergeShape& ReportShape();  // which report members the state keeps
  int PushallCountForTest() const { return pushalls_.load(); }

private:
  // What handling one report reads of the merged state, and what it leads to once mu_ is let go.
  struct JobView;
  struct Outcome;
  // A command waiting for the printer's answer.
  struct Answer {
    std::string Seq, Action;
    bool WarnedBefore = false;  // the refusal warning was listed when it went out
    bool Answered = false, Refused = false;
    std::string Reason;
  };

  // One decoded report ("print" object).
  void handle(const Record& print);
  // A raw report payload as it comes off the report topic.
  void onMessage(std::string_view payload);
  // Merges a report into state_ with `merge` (under mu_; false when the report is unreadable)
  // and acts on what changed. `merge` sets the bits of kWatched members it changed.
  void process(const std::function<bool(Record& state, uint32_t& changed)>& merge);
  void inspectLocked(bool wasBaselined, uint32_t changed, Outcome& out) REQUIRES(mu_);
  JobView jobViewLocked(const PrinterInfo& p) REQUIRES(mu_);
  void newJobLocked(const JobView& j, Outcome& out) REQUIRES(mu_);
  void finishWhileAwayLocked(JobView& j, Outcome& out) REQUIRES(mu_);
  void stateChangeLocked(const JobView& j, Outcome& out) REQUIRES(mu_);
  void rememberLocked(const JobView& j) REQUIRES(mu_);
  void runOutLocked(const JobView& j, Outcome& out) REQUIRES(mu_);
  void warningsLocked(const JobView& j, bool wasBaselined, Outcome& out) REQUIRES(mu_);
  void spoolsLocked(const JobView& j, Outcome& out) REQUIRES(mu_);
  void answersLocked() REQUIRES(mu_);
  bool refusalListedLocked() REQUIRES(mu_);
  void act(Outcome& out);
  void analyse(const PrinterInfo& p, const std::string& name, const std::string& file, const std::string& identity);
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
  // The printer's answer to the command of sequence id `seq`, waited for at most AnswerWait.
  Result<> awaitAnswer(const std::string& seq);
  boost::asio::awaitable<void> session();
  using Published = MqttSession::Published;
  // Publishes on the session thread (waiting for it from other threads).
  Published publish(const std::string& topic, std::string_view payload, int qos);
  // Runs fn on the session thread; Stop waits until every such fn has run.
  void onSessionThread(std::function<void()> fn);
  std::string clientID() const;

  // The session's handler calls (session thread).
  void OnConnected() override;
  void OnDisconnected() override;
  void OnMessage(std::string_view topic, std::string_view payload, int qos) override;
  // A tool's request through the shared connection, passed to the printer (session thread).
  void forwardRequest(std::string_view payload, int qos);
  void OnPublished(uint64_t conn, int mid) override;
  void OnLoss(const MqttLoss& loss) override;

  const BambuOptions opt_;
  EventSink* const hub_;

  Mutex mu_;
  PrinterInfo p_ GUARDED_BY(mu_);
  std::string slotSig_ GUARDED_BY(mu_);
  std::string filamentSig_ GUARDED_BY(mu_);  // amsSignature of the state as it is now
  bool filamentSigKnown_ GUARDED_BY(mu_) = false;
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

  // The session thread and the connection: used on that thread only.
  boost::asio::io_context::executor_type exec_;
  std::unique_ptr<MqttSession> session_;  // made by Start
  std::string serial_;  // fixed at Start, for the topics
  std::shared_ptr<BambuShare::Port> port_;  // fixed at Start, when there is a shared connection

  Mutex stopMu_;
  CondVar stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;
  bool detached_ GUARDED_BY(stopMu_) = false;  // from the shared connection
  bool running_ GUARDED_BY(stopMu_) = false;  // the session coroutine has not returned yet
  int posted_ GUARDED_BY(stopMu_) = 0;        // onSessionThread functions not yet run

  // Acknowledgements of commands (QoS 1), by connection and message id: every connection numbers
  // its messages from 1 again. And the commands waiting for the printer's answer.
  using AckKey = std::pair<uint64_t, int>;
  Mutex ackMu_;
  CondVar ackCv_;
  std::map<AckKey, bool> acks_ GUARDED_BY(ackMu_);  // pending -> false, acknowledged -> true
  std::deque<AckKey> early_ GUARDED_BY(ackMu_);     // acknowledged before anyone waited
  std::vector<Answer> answers_ GUARDED_BY(ackMu_);
  std::atomic<int> waitingAnswers_{0};  // answers_ is not empty: reports are looked at for them

  std::atomic<int> pushalls_{0};

  BambuCamera camera_;
};

// The maker the program's monitor factory uses for "bambu" printers.
std::shared_ptr<Monitor> newBambuMonitor(const PrinterInfo& p, EventSink* hub, BambuOptions opt = {});

}  // namespace tavlo
