#include "base/memory.h"

#include <malloc.h>

namespace tavlo {

// glibc gives threads arenas of their own, up to eight per core, and keeps the pages freed in
// each: a hub that runs for months slowly comes to hold every arena's high-water mark. Its
// threads mostly wait, so two arenas cost no speed that matters.
void limitMemoryArenas() { ::mallopt(M_ARENA_MAX, 2); }

// Freed pages in the middle of a heap are only given back by a trim.
void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace tavlo
