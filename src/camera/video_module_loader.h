// Finds and loads the video module (video_module.h) once, at the first WebRTC stream. Linux: the
// file varnitel-tavlo-video.so beside the program, in <prefix>/lib/varnitel-tavlo for a program
// installed in <prefix>/bin, or, for the test and benchmark programs of a build tree, in its src/
// folder. The Windows edition has no module: every stream gets kNoVideoEditionText.
//
// Thread-safety: any thread; the first call blocks (loading, then GStreamer's first scan happens
// in NewPeer), so call it off the io threads.
#pragma once

#include <string>

#include "camera/video_module.h"

namespace tavlo {

// The module, or nullptr with `why` (the file is missing, does not load, or is another version's).
// A failure is remembered: the module is looked for once per process.
VideoModule* loadVideoModule(std::string& why);

// Pipelines of the module alive now; 0 when it was never loaded. For tests.
int videoPipelinesForTest();

}  // namespace tavlo
