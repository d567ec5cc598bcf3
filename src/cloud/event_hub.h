// The event hub (see core/events.h for the contract monitors rely on).
//
// Each accepted event gets its document id at once and is kept in the outbox (outbox.h) before
// its first write; the account writes it under that id, so a retry after a lost answer finds it
// there ("already exists") instead of making a second one. An event waits, through outages and
// restarts, until the account it was made for confirms it, or until it is older than MaxAge; it
// is never written under another account. The latest live job of each printer that could not be
// written is written again once the account answers, and never after a newer one.
//
// Thread-safety: Emit, Recent, UpdateLiveJob and RelayLive may be called from any task at once
// and never wait for the network or the disk. mu_ guards recent_ and seen_; qmu_ the outbox
// queue and the account's back-off; liveMu_ the live jobs. One writer at a time on the blocking
// pool stores new outbox entries and then new de-duplication keys (in that order, so a key on
// disk always has its event on disk too), appending keys to the file and rewriting it whole only
// when appends have doubled it. One publishing task (a Task, base/runtime.h) writes the outbox in
// order; live-job writes run on the blocking pool, at most one per printer at a time with only
// the newest update waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/runtime.h"
#include "cloud/outbox.h"
#include "core/events.h"

namespace tavlo {

class Firebase;

struct EventHubOptions {
  std::chrono::milliseconds RetryBase{5000};   // the first pause after a failed write; it doubles
  std::chrono::milliseconds RetryMax{300000};  // ... up to this
  std::chrono::seconds MaxAge{7 * 24 * 3600};  // unconfirmed events and de-duplication keys live this long
  size_t OutboxMaxEvents = 10000;
  size_t OutboxMaxBytes = 64 << 20;
  size_t RecentMax = 50;
  size_t SeenMax = 250000;   // keys kept at most (the oldest go first at a compaction)
  std::string OutboxDir;     // "" = "outbox" beside the de-duplication file
};

// The de-duplication file's text as key -> time accepted. Members are taken as they complete, so
// a file cut short keeps what came before the cut; members whose value is not a time are skipped.
// `complete` (when given) tells whether the text was one whole JSON object.
std::map<std::string, TimePoint> readSeenKeys(const std::string& text, bool* complete = nullptr);

// The document id of an event accepted at `accepted` as the `seq`th: a hash of its key and that
// moment, so it is the same for every retry and differs for every acceptance; valid as an id.
std::string eventDocumentId(const std::string& dedupKey, TimePoint accepted, uint64_t seq, const std::string& deviceID);

class EventHub : public EventSink {
 public:
  // Loads the de-duplication file at seenPath and the outbox, and starts the publishing task.
  EventHub(Firebase* fb, std::string deviceID, std::string lang, std::string seenPath, EventHubOptions opt = {});
  // Ends the publishing task and waits for the writers in progress; what is still in the outbox
  // stays there for the next start. The process never needs it.
  ~EventHub() override;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  void SetRelay(RelayLink* relay);

  void Emit(Event e) override;
  void UpdateLiveJob(const std::string& printerID, const std::string& printerName, Record job) override;
  bool RelayLive() override;

  // The signed-in account changed: work made for the new one may go now, that of the old one
  // waits for it.
  void AccountChanged();
  // The account whose printers the monitors watch from now on: what they raise is made for it
  // ("" when none). Until it is first called, the account signed in at each event.
  void SetAccount(const std::string& uid);

  // Newest first, at most 50.
  std::vector<Event> Recent();

  // Events accepted and not yet confirmed by the account.
  size_t QueuedForTest();
  // Returns once every event and key accepted so far is on disk (or the disk refused it).
  void WaitWrittenForTest();

 private:
  struct Item {
    OutboxEntry Entry;
    size_t Bytes = 0;    // its outbox text (an estimate until stored)
    bool Ready = false;  // stored, or the disk refused it: it may be written to the account now
    bool Stored = false;
    std::string SeenMember;  // its key's member of the de-duplication file, written once it is Ready
  };
  struct LiveItem {
    std::string Uid;
    std::string PrinterName;
    Record Job;
  };
  struct LiveSlot {
    bool Busy = false;
    std::optional<LiveItem> Pending;  // the newest update, not yet taken by a writer
    std::optional<LiveItem> Parked;   // the newest one, which could not be written
  };

  std::string accountNow();
  asio::awaitable<void> publishLoop();
  // Writes one event document; the outbox file goes once the account has it.
  Result<> publish(const OutboxEntry& e);
  void writeLive(const std::string& printerID);
  // Sends a live record over the relay or into its document; false when neither took it.
  bool sendLive(const std::string& printerID, const LiveItem& item);
  void retryParkedLive(const std::string& uid);
  void noteAccountAnswered();
  void noteAccountFailed();
  // The one writer of the outbox and the de-duplication file.
  void writeDisk();
  void storeOutbox();
  void writeSeen();
  void startWriterLocked() REQUIRES(qmu_);
  void dropOldestLocked(std::vector<uint64_t>& removed) REQUIRES(qmu_);
  // Appends members (each `"key":"time"`) to the file; false when the file is not one this hub
  // can append to (missing, cut short, changed by hand).
  bool appendSeen(const std::string& members) REQUIRES(fileMu_);
  bool rewriteSeen(const std::map<std::string, std::string>& all) REQUIRES(fileMu_);
  // Drops keys older than MaxAge, then the oldest beyond SeenMax; the whole map's file text.
  std::map<std::string, std::string> compactSeen();

  Firebase* const fb_;
  const std::string deviceID_;
  const std::string lang_;
  const std::string seenPath_;
  const EventHubOptions opt_;
  std::atomic<RelayLink*> relay_{nullptr};

  Mutex mu_;
  std::deque<Event> recent_ GUARDED_BY(mu_);  // newest first
  // Key -> the time it was accepted, kept also as the file's text of that time so the whole file
  // is rewritten without formatting every time again.
  struct Seen {
    TimePoint At;
    std::string Text;
  };
  std::map<std::string, Seen> seen_ GUARDED_BY(mu_);
  std::string seenPending_ GUARDED_BY(mu_);  // members accepted but not yet in the file
  std::optional<std::string> account_ GUARDED_BY(mu_);
  bool seenCapLogged_ GUARDED_BY(mu_) = false;

  // The de-duplication file as the writer last left it; only the one writer touches it.
  Mutex fileMu_;
  bool fileKnown_ GUARDED_BY(fileMu_) = false;  // written by this hub since it started
  int64_t fileSize_ GUARDED_BY(fileMu_) = 0;
  int64_t compactSize_ GUARDED_BY(fileMu_) = 0;  // its size after the last whole rewrite

  Outbox outbox_;  // the writer and the publisher use it, one call at a time (outboxMu_)
  Mutex outboxMu_;

  Mutex qmu_;
  std::deque<Item> queue_ GUARDED_BY(qmu_);  // oldest first
  size_t queueBytes_ GUARDED_BY(qmu_) = 0;
  uint64_t nextSeq_ GUARDED_BY(qmu_) = 1;
  std::vector<uint64_t> dropped_ GUARDED_BY(qmu_);  // outbox files to remove
  std::string orphanMembers_ GUARDED_BY(qmu_);      // keys whose events left the queue unstored
  bool writing_ GUARDED_BY(qmu_) = false;           // the disk writer runs or is queued
  bool writeAgain_ GUARDED_BY(qmu_) = false;        // something new for it since its pass began
  bool overflowLogged_ GUARDED_BY(qmu_) = false;
  bool storeFailLogged_ GUARDED_BY(qmu_) = false;
  CondVar writtenCv_;  // signalled when the writer ends
  // The account's back-off, shared by events and live jobs: after a failed write nothing is tried
  // before retryAt_. On the task's own timer clock (the real steady clock), as it is a timer.
  MonoTime retryAt_ GUARDED_BY(qmu_) = MonoTime{};
  std::chrono::milliseconds delay_ GUARDED_BY(qmu_){0};

  Mutex liveMu_;
  std::map<std::string, LiveSlot> live_ GUARDED_BY(liveMu_);  // keyed by printer id
  int liveWriters_ GUARDED_BY(liveMu_) = 0;
  CondVar liveCv_;  // signalled when a printer's writer ends

  Task publisher_;
};

}  // namespace tavlo
