// An event waiting in the outbox folder, as read back at start-up: whatever a file holds, it is
// either refused or read as an entry that writes back to the same entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  auto e = tavlo::Outbox::Decode(std::string(reinterpret_cast<const char*>(data), size));
  if (!e) return 0;
  auto again = tavlo::Outbox::Decode(tavlo::Outbox::Encode(*e));
  if (!again || again->Seq != e->Seq || again->Id != e->Id || again->Uid != e->Uid || again->E.Type != e->E.Type ||
      again->E.DedupKey != e->E.DedupKey || again->E.Job.has_value() != e->E.Job.has_value()) {
    __builtin_trap();
  }
  return 0;
}
