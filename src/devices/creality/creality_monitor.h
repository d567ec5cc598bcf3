// The monitor of one Creality printer: a JSON WebSocket session to the printer (CrealityLink),
// the printer's messages merged into one state, the filament-system slots and the millimetres each
// gave to the job (or, on printers that mark no slot in use, the job's grams split over the slots
// the file list's match names, by the file's weights), the events read from that state (job
// finished, filament ran out, spool changed, printer error), the job and summary records, and the
// pause/resume/stop commands.
//
// Thread-safety: every public operation may be called from any thread. mu_ guards the state and
// the printer record. Messages are handled on the link's strand with mu_ held for the whole
// message, including the calls into the event sink (which never waits). Command blocks its caller
// for at most CommandTimeout while its message is written; it is not for io threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/printer.h"
#include "base/record.h"
#include "camera/creality_camera.h"
#include "core/events.h"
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
  std::chrono::seconds LiveEvery{60};       // live job while printing or paused ...
  std::chrono::seconds LiveEveryRelay{15};  // ... and while the relay is connected
  CrealityLinkOptions Link;                 // ReadTimeout is set from PollIdle and ReadGrace
  CrealityCameraOptions Camera;
};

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

  // CrealityLinkOwner, on the link's strand.
  void OnLinkOpen() override;
  void OnLinkText(std::string_view text) override { handleText(text); }
  void OnLinkClosed(const std::string& error) override;
  std::chrono::nanoseconds PollPeriod() override EXCLUDES(mu_);

  void handleText(std::string_view text) EXCLUDES(mu_);
  void trackSlotUsageLocked() REQUIRES(mu_);
  void applyCFSLocked(CfsTable cur) REQUIRES(mu_);
  void sendSlotsIfChangedLocked() REQUIRES(mu_);
  void detectLocked() REQUIRES(mu_);
  void noteColorMatchLocked(const Record& boxsInfo) REQUIRES(mu_);
  double usedGramsLocked() REQUIRES(mu_);
  double estimateGramsLocked() REQUIRES(mu_);
  // The slot table's entry for slot `id`, or null.
  const CfsSlot* slotLocked(const std::string& id) REQUIRES(mu_);
  std::optional<Record> cfsFilamentsLocked(double total) REQUIRES(mu_);
  std::optional<Record> matchedFilamentsLocked(double total) REQUIRES(mu_);
  Record jobLocked() REQUIRES(mu_);
  Record liveJobLocked() REQUIRES(mu_);
  std::string fileLocked() REQUIRES(mu_);

  const CrealityOptions opt_;
  EventSink* const hub_;

  Mutex mu_;
  PrinterInfo p_ GUARDED_BY(mu_);
  std::shared_ptr<const Record> boxsRaw_ GUARDED_BY(mu_);  // the last "boxsInfo" as received; replaced, never changed
  std::string slotSig_ GUARDED_BY(mu_);
  // The last message that held only an object "boxsInfo", as it came; "" when a later box object
  // came with other members.
  std::string boxsText_ GUARDED_BY(mu_);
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
  TimePoint lastSeen_ GUARDED_BY(mu_) = kZeroTime;
  // File path -> mm of filament, from the history.
  NameTable<double> historyMM_ GUARDED_BY(mu_){kMaxRemembered, kMaxTableBytes};
  // File name -> what the file list says of it (estimated grams, per-filament weights, match).
  NameTable<CrealityJobFile> files_ GUARDED_BY(mu_){kMaxRemembered, kMaxTableBytes};
  std::optional<MonoTime> lastLive_ GUARDED_BY(mu_);  // none before the first
  std::optional<CfsTable> cfs_ GUARDED_BY(mu_);
  std::string cfsActive_ GUARDED_BY(mu_);
  std::map<std::string, double> slotMM_ GUARDED_BY(mu_);
  double lastUsedMM_ GUARDED_BY(mu_) = 0;
  // Of the current job: the slots its "colorMatch" named while it ran, and its last progress
  // while printing or paused.
  std::vector<std::string> jobColorMatch_ GUARDED_BY(mu_);
  double jobProgress_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<CrealityLink> link_ GUARDED_BY(mu_);

  CrealityCamera camera_;
};

// The monitor the Supervisor makes for "creality" printers; poll periods in seconds from the
// settings (a period that is not a positive finite number takes its default).
std::shared_ptr<Monitor> newCrealityMonitor(const PrinterInfo& p, EventSink* hub, double pollActiveSeconds,
                                            double pollIdleSeconds);

}  // namespace tavlo
