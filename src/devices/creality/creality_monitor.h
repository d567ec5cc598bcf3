// The monitor of one Creality printer: a JSON WebSocket session to the printer (CrealityLink),
// the printer's messages merged into one state, the filament-system slots and the millimetres each
// gave to the job (or, on printers that mark no slot in use while printing, the job's grams split
// over the slots the file list's match names, by the file's weights), the events read from that
// state (job finished, filament ran out, spool changed, printer error), the job and summary
// records, and the pause/resume/stop commands.
//
// A run is one print of one file, named by the printer's job start ("printStartTime") or print id
// where it reports one. The run under way is kept in the job memory, so that a hub started again
// after the printer finished still raises that finish, once and with its grams. A finish whose
// used length the printer did not report waits (at most FinishWait) for the run's own entry in the
// print history before it falls back to the file's estimate.
//
// Thread-safety: every public operation may be called from any thread. mu_ guards the state and
// the printer record. Messages are handled on the link's strand with mu_ held for the whole
// message, including the calls into the event sink and the job memory (which never wait). Command
// blocks its caller for at most CommandTimeout + CommandConfirm; it is not for io threads.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/printer.h"
#include "base/record.h"
#include "camera/creality_camera.h"
#include "core/events.h"
#include "core/job_memory.h"
#include "devices/creality/cfs.h"
#include "devices/creality/creality_link.h"
#include "devices/creality/job_file.h"
#include "devices/creality/name_table.h"

namespace tavlo {

struct CrealityOptions {
  std::chrono::nanoseconds PollActive{std::chrono::seconds(2)};  // poll period while printing
  std::chrono::nanoseconds PollIdle{std::chrono::seconds(15)};   // otherwise
  std::chrono::milliseconds ReadGrace{45'000};  // the read time-out is PollIdle + this
  std::chrono::milliseconds CommandTimeout{5'000};
  // A command whose write had gone out but not finished at CommandTimeout succeeds when the
  // printer's state shows it within this time.
  std::chrono::milliseconds CommandConfirm{10'000};
  // A finish without a used length waits this long for the run's history entry, asking for the
  // history every FinishAskEvery meanwhile.
  std::chrono::milliseconds FinishWait{20'000};
  std::chrono::milliseconds FinishAskEvery{2'000};
  std::chrono::seconds LiveEvery{60};       // live job while printing or paused ...
  std::chrono::seconds LiveEveryRelay{15};  // ... and while the relay is connected
  CrealityLinkOptions Link;                 // ReadTimeout is set from PollIdle and ReadGrace
  CrealityCameraOptions Camera;
  JobMemory* Jobs = nullptr;  // where the run under way is kept across restarts; none: not kept
  // Makes the link (tests); empty: newCrealityLink.
  std::function<std::shared_ptr<CrealityLink>(const std::string& host, std::weak_ptr<CrealityLinkOwner>,
                                              const CrealityLinkOptions&)>
      MakeLink;
};

// Command's error code when the printer's state did not show a command whose write had gone out.
inline constexpr int kCrealityCommandUnanswered = 2;

class CrealityMonitor : public Monitor,
                        public VideoSource,
                        public CrealityLinkOwner,
                        public std::enable_shared_from_this<CrealityMonitor> {
 public:
  CrealityMonitor(PrinterInfo p, EventSink* hub, CrealityOptions opt = {});
  ~CrealityMonitor() override;
  CrealityMonitor(const CrealityMonitor&) = delete;
  CrealityMonitor& operator=(const CrealityMonitor&) = delete;

  Result<> Command(const std::string& action) override;
  PrinterInfo Printer() override;
  void SetPrinter(const PrinterInfo& p) override;
  Result<std::string> Snapshot() override;
  // Needs the monitor to be owned by a shared_ptr.
  void Start() override;
  void Stop() override;
  Record Summary() override;

  bool PreferVideo() override { return camera_.PreferVideo(); }
  Result<std::string> VideoKeyframe() override;

  // One message as it arrives from the printer, outside any session (a heart-beat answer goes
  // nowhere).
  void OnTextForTest(std::string_view text) { handleText(text); }
  // As if a session were open (true) or none had ever been (false).
  void SetConnectedForTest(bool connected);
  // True while a task of the monitor's connection has not ended yet.
  bool TasksRunningForTest();

  // What the history and the file list keep: at most this many names of at most kMaxNameBytes
  // (the longest path the printer's Linux can have; a longer name is no file of it), and at most
  // kMaxTableBytes of names and file details in each.
  static constexpr size_t kMaxRemembered = 10'000;
  static constexpr size_t kMaxNameBytes = 4096;
  static constexpr size_t kMaxTableBytes = 1 << 20;

 private:
  friend struct CrealityTestPeer;

  // One print of one file.
  struct Run {
    std::string File;      // "printFileName" as reported
    int64_t Start = 0;     // the printer's "printStartTime"; 0 when it names none
    std::string PrintId;   // the printer's "printId"; "" when none
    int64_t SeenStart = 0;  // Unix seconds when this hub saw it begin; 0 when first seen under way
    // What the state may still say of the run before: not this run's name.
    int64_t StaleStart = 0;
    std::string StaleId;
    bool Open = false;  // under way, its end not yet handled
    uint64_t Session = 0;  // the session it was last seen under way in
    // For history entries without a start of their own: the history had been read before the run
    // began, and what it said of the file then.
    bool HistoryBefore = false;
    std::optional<double> HistoryBaseline;

    bool Named() const { return Start > 0 || !PrintId.empty(); }
  };
  enum class RunChange { kNone, kBegan, kFinished };
  // A finish waiting for its run's history entry: the state as it was at the finish.
  struct PendingFinish {
    Record State;
    MonoTime Deadline;
  };
  struct HistoryEntry {
    double MM = 0;
    int64_t Start = 0;  // "starttime"; 0 when missing
  };
  // How the grams of a job split over the slots.
  struct Split {
    double Grams = 0;               // used, two decimals
    std::optional<Record> PerSlot;  // filament entries, when the slots are known
  };

  // CrealityLinkOwner, on the link's strand.
  void OnLinkOpen() override;
  void OnLinkText(std::string_view text) override { handleText(text); }
  void OnLinkClosed(const std::string& error) override;
  std::chrono::nanoseconds PollPeriod() override EXCLUDES(mu_);

  void handleText(std::string_view text) EXCLUDES(mu_);
  void readHistoryLocked(const Record& list) REQUIRES(mu_);
  RunChange trackRunLocked() REQUIRES(mu_);
  bool sameRunLocked(const Run& r) REQUIRES(mu_);
  void applyRememberedLocked(const Record& r) REQUIRES(mu_);
  void rememberRunLocked() REQUIRES(mu_);
  void trackSlotUsageLocked(bool began) REQUIRES(mu_);
  void applyCFSLocked(CfsTable cur) REQUIRES(mu_);
  void sendSlotsIfChangedLocked() REQUIRES(mu_);
  void detectLocked(bool finished) REQUIRES(mu_);
  void finishLocked() REQUIRES(mu_);
  bool finishReadyLocked(const Record& st) REQUIRES(mu_);
  void checkPendingLocked() REQUIRES(mu_);
  void resolvePendingLocked() REQUIRES(mu_);
  void armFinishTimerLocked() REQUIRES(mu_);
  void onFinishTimer() EXCLUDES(mu_);
  void askHistoryLocked() REQUIRES(mu_);
  std::string finishKeyLocked(const Record& st) REQUIRES(mu_);
  void noteColorMatchLocked(const Record& boxsInfo) REQUIRES(mu_);
  // Whether the state is under way (printing or paused), and whether any state was reported.
  bool printingLocked() REQUIRES(mu_);
  const HistoryEntry* runHistoryLocked(const Record& st) REQUIRES(mu_);
  double usedGramsLocked(const Record& st) REQUIRES(mu_);
  double estimateGramsLocked(const Record& st) REQUIRES(mu_);
  // The slot table's entry for slot `id`, or null.
  const CfsSlot* slotLocked(const std::string& id) REQUIRES(mu_);
  std::optional<Record> cfsFilamentsLocked(double total) REQUIRES(mu_);
  std::optional<Record> matchedFilamentsLocked(const Record& st, double total) REQUIRES(mu_);
  // Slots marked in use while printing, else the match, for the job record and the summary alike.
  Split splitLocked(const Record& st) REQUIRES(mu_);
  Record jobLocked(const Record& st) REQUIRES(mu_);
  Record jobLocked() REQUIRES(mu_) { return jobLocked(state_); }
  Record liveJobLocked(const Record& st) REQUIRES(mu_);
  Record liveJobLocked() REQUIRES(mu_) { return liveJobLocked(state_); }
  bool showsLocked(const std::string& action) REQUIRES(mu_);

  const CrealityOptions opt_;
  EventSink* const hub_;
  JobMemory* const jobs_;

  Mutex mu_;
  CondVar stateCv_;  // a state message was taken
  PrinterInfo p_ GUARDED_BY(mu_);
  std::shared_ptr<const Record> boxsRaw_ GUARDED_BY(mu_);  // the last "boxsInfo" as received; replaced, never changed
  std::string slotSig_ GUARDED_BY(mu_);
  // The last message that held only an object "boxsInfo", as it came; "" when a later box object
  // came with other members. Whether it named a job's slots ("colorMatch" while printing).
  std::string boxsText_ GUARDED_BY(mu_);
  bool boxsTextMatch_ GUARDED_BY(mu_) = false;
  Record state_ GUARDED_BY(mu_) = Record::object();
  // What detection and slot tracking compare with: the previous message's values, not a copy of
  // the whole state.
  struct Prev {
    int64_t State = 0;
    int64_t MaterialStatus = 0;
    int64_t ErrCode = 0;
    std::string File;  // "printFileName" when it is text
  };
  std::optional<Prev> prev_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;  // from the handshake until the loop notes the session's end
  bool open_ GUARDED_BY(mu_) = false;       // a session is open for writing
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t sessions_ GUARDED_BY(mu_) = 0;  // sessions opened so far
  TimePoint lastSeen_ GUARDED_BY(mu_) = kZeroTime;
  // File path -> the newest entry of the history for it.
  NameTable<HistoryEntry> history_ GUARDED_BY(mu_){kMaxRemembered, kMaxTableBytes};
  uint64_t historyReads_ GUARDED_BY(mu_) = 0;
  // File name -> what the file list says of it (estimated grams, per-filament weights, match).
  NameTable<CrealityJobFile> files_ GUARDED_BY(mu_){kMaxRemembered, kMaxTableBytes};
  std::optional<MonoTime> lastLive_ GUARDED_BY(mu_);  // none before the first
  std::optional<CfsTable> cfs_ GUARDED_BY(mu_);
  std::string cfsActive_ GUARDED_BY(mu_);
  // Millimetres booked per slot in the current run; only the slots in jobSelected_ (marked in use
  // while the run was under way) count.
  std::map<std::string, double> slotMM_ GUARDED_BY(mu_);
  std::set<std::string> jobSelected_ GUARDED_BY(mu_);
  double lastUsedMM_ GUARDED_BY(mu_) = 0;
  // Of the current run: the slots its "colorMatch" named while it ran, and its last progress
  // while printing or paused.
  std::vector<std::string> jobColorMatch_ GUARDED_BY(mu_);
  double jobProgress_ GUARDED_BY(mu_) = 0;
  std::optional<Run> run_ GUARDED_BY(mu_);
  // The run the job memory held at construction, until the first state message says whether the
  // printer is still on it (or has finished it).
  std::optional<Record> remembered_ GUARDED_BY(mu_);
  std::optional<PendingFinish> pending_ GUARDED_BY(mu_);
  boost::asio::steady_timer finishTimer_ GUARDED_BY(mu_);
  std::shared_ptr<CrealityLink> link_ GUARDED_BY(mu_);

  CrealityCamera camera_;
};

// The monitor the Supervisor makes for "creality" printers; poll periods in seconds from the
// settings (a period that is not a positive finite number takes its default).
std::shared_ptr<Monitor> newCrealityMonitor(const PrinterInfo& p, EventSink* hub, double pollActiveSeconds,
                                            double pollIdleSeconds, JobMemory* jobs = nullptr);

}  // namespace tavlo
