// The event hub (see core/events.h for the contract monitors rely on).
//
// Thread-safety: Emit, Recent, UpdateLiveJob and RelayLive may be called from any task at once
// and never wait for the network or the disk. mu_ guards recent_ and seen_; the queue has its own
// lock. New keys reach the de-duplication file through one writer at a time on the blocking
// pool, which appends whatever arrived meanwhile in one write and rewrites the file whole only
// when appends have doubled it (and at the first write of a run, which drops the keys pruned at
// load). One publishing task (a Task, base/runtime.h) drains the queue in order;
// live-job writes run on the blocking pool, at most one per printer at a time with only the
// newest update waiting.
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
#include "core/events.h"

namespace tavlo {

class Firebase;

struct EventHubOptions {
  std::chrono::milliseconds RetryBase{5000};  // pauses 5, 10, 20, 40, 80, 160 s
  int Attempts = 6;
  size_t QueueCapacity = 256;
  size_t RecentMax = 50;
  std::chrono::seconds SeenMaxAge{7 * 24 * 3600};
};

// The de-duplication file's text as key -> time accepted. Members are taken as they complete, so
// a file cut short keeps what came before the cut; members whose value is not a time are skipped.
std::map<std::string, TimePoint> readSeenKeys(const std::string& text);

class EventHub : public EventSink {
 public:
  // Loads the de-duplication file at seenPath and starts the publishing task.
  EventHub(Firebase* fb, std::string deviceID, std::string lang, std::string seenPath, EventHubOptions opt = {});
  // Ends the publishing task (an event being retried is dropped) and waits for live-job writes
  // in progress. The process never needs it.
  ~EventHub() override;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  void SetRelay(RelayLink* relay);

  void Emit(Event e) override;
  void UpdateLiveJob(const std::string& printerID, const std::string& printerName, Record job) override;
  bool RelayLive() override;

  // Newest first, at most 50.
  std::vector<Event> Recent();

  // Events waiting to be published (not counting one being retried).
  size_t QueuedForTest();
  // Returns once every key accepted so far is in the de-duplication file.
  void WaitSeenWrittenForTest();

 private:
  asio::awaitable<void> publishLoop();
  Result<> publish(const Event& e);
  void writeLive(const std::string& printerID);
  void writeSeen();
  // Appends members (each `"key":"time"`) to the file; false when the file is not one this hub
  // can append to (missing, cut short, changed by hand).
  bool appendSeen(const std::string& members) REQUIRES(fileMu_);
  bool rewriteSeen(const std::map<std::string, std::string>& all) REQUIRES(fileMu_);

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
  std::string seenPending_ GUARDED_BY(mu_);   // members accepted but not yet in the file
  bool seenWriting_ GUARDED_BY(mu_) = false;  // a writer runs or is queued
  CondVar seenCv_;                            // signalled when the writer ends

  // The de-duplication file as the writer last left it; only the one writer touches it.
  Mutex fileMu_;
  bool fileKnown_ GUARDED_BY(fileMu_) = false;  // written by this hub since it started
  int64_t fileSize_ GUARDED_BY(fileMu_) = 0;
  int64_t compactSize_ GUARDED_BY(fileMu_) = 0;  // its size after the last whole rewrite

  Mutex qmu_;
  std::deque<Event> queue_ GUARDED_BY(qmu_);

  Mutex liveMu_;
  struct LiveSlot {
    bool Busy = false;
    std::optional<std::pair<std::string, Record>> Pending;  // printer name, record
  };
  std::map<std::string, LiveSlot> live_ GUARDED_BY(liveMu_);  // keyed by printer id
  CondVar liveCv_;  // signalled when a printer's writer ends

  Task publisher_;
};

}  // namespace tavlo
