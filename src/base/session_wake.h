// The session thread pauses briefly while busy, to take a farm's reports in batches (see
// runtime.cpp). Work handed to it from another thread that someone waits for (a command, a stop)
// ends that pause at once: call this right after posting such work.
#pragma once

namespace tavlo {

void wakeSessionThread();

}  // namespace tavlo
