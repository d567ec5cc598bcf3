// The Windows edition has no GStreamer: its WebRTC streams fail at once with
// kNoVideoEditionText, so the Creality monitors fall back to still images.
#include "camera/video_module_loader.h"

namespace tavlo {

VideoModule* loadVideoModule(std::string& why) {
  why.clear();
  return nullptr;
}

int videoPipelinesForTest() { return 0; }

}  // namespace tavlo
