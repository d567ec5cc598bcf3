#include "base/memory.h"

namespace tavlo {

// The Windows heap decommits free pages itself.
void limitMemoryArenas() {}
void returnFreeMemory() {}

}  // namespace tavlo
