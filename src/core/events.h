// The event hub: the one place monitors report what happened to a printer and hand over the
// running job. It drops events already reported (also across restarts, "seen_events.json"),
// keeps the 50 most recent for the panel, queues new ones (256) for one publishing task that
// writes them into the account with retries, and forwards live jobs over the relay or into the
// printer's live-job document.
//
// Thread-safety: Emit, Recent and UpdateLiveJob may be called from any task, also with a
// monitor's lock held: they never wait for the network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/record.h"

namespace tavlo {

struct Event {
  std::string Type;  // "print_finished", "print_error", "print_paused", "filament_out", "hms", "spool_changed"
  std::string PrinterID;
  std::string PrinterName;
  std::string Body;
  std::string Slot;           // left out of the document when empty
  std::optional<Record> Job;  // the job record at the time of the event
  std::string DedupKey;       // empty: never de-duplicated
  TimePoint Created = kZeroTime;  // zero: set to now by Emit

  // "tr" gives the Turkish title, anything else the English one; an unknown type gives the
  // printer name alone.
  std::string Title(const std::string& lang) const;
};

// A finished print's body: the job's name, and " · N g" when grams above 0 are known.
std::string finishBody(const std::string& name, double grams);

// What monitors need of the event hub.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(Event e) = 0;
  virtual void UpdateLiveJob(const std::string& printerID, const std::string& printerName, Record job) = 0;
  // True when live jobs go over a connected relay (monitors then send them more often).
  virtual bool RelayLive() = 0;
};

// What the event hub needs of the relay: whether it is ready, and a way to send one message.
class RelayLink {
 public:
  virtual ~RelayLink() = default;
  virtual bool Active() = 0;
  // True when the message was written to the relay, on a connection made for the account `uid`
  // (never on another account's).
  virtual bool Send(const Record& msg, const std::string& uid) = 0;
};

}  // namespace tavlo
