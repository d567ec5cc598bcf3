// How the program's allocator keeps memory over months of running.
#pragma once

namespace tavlo {

// Call before the first thread starts.
void limitMemoryArenas();
// Gives the system back the free pages the allocator holds; cheap to call every few minutes.
void returnFreeMemory();

}  // namespace tavlo
