// The event hub's de-duplication file ("seen_events.json"), as read at start-up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/event_hub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  auto seen = tavlo::readSeenKeys(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& [key, at] : seen) {
    if (at == tavlo::kZeroTime) __builtin_trap();  // only readable times are kept
    (void)tavlo::localRFC3339(at);
  }
  return 0;
}
