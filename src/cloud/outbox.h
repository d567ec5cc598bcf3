// The events accepted but not yet confirmed by the account, one small file each in a folder of
// the data folder, so that neither an outage nor a restart loses one. A file is written whole
// (through a temporary name, synced) before the event's first write to the account and removed
// once the account has confirmed it; its name is the event's place in the order of acceptance.
//
// Blocking file calls: the event hub makes them on the blocking pool. Not thread-safe: the hub
// makes one call at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/events.h"

namespace tavlo {

struct OutboxEntry {
  uint64_t Seq = 0;       // order of acceptance, across restarts
  std::string Id;         // the event document's id
  std::string Uid;        // the account it was made for: written there or nowhere
  TimePoint Accepted = kZeroTime;
  Event E;                // with its de-duplication key and Created set
};

class Outbox {
 public:
  // Files above this size are not ours (an entry is a few KB; its job record is bounded).
  static constexpr size_t kEntryFileLimit = 1 << 20;

  explicit Outbox(std::string folder) : folder_(std::move(folder)) {}

  // Every readable entry, oldest first. Files that cannot be read as an entry (cut short by a
  // crash, left over as temporaries) are removed.
  std::vector<OutboxEntry> Load();
  // False when the disk refused it (full, read-only); nothing is left half-written.
  bool Store(uint64_t seq, const std::string& text);
  void Remove(uint64_t seq);

  static std::string Encode(const OutboxEntry& e);
  static std::optional<OutboxEntry> Decode(const std::string& text);

 private:
  std::string pathOf(uint64_t seq) const;

  const std::string folder_;
  bool folderMade_ = false;
};

}  // namespace tavlo
