// The WebRTC opener of an edition without GStreamer: every stream fails at once, so the
// Creality monitors fall back to still images.
#include "camera/webrtc_opener.h"

namespace tavlo {

Opener crealityWebRTC(std::string, WebRtcOptions) {
  return [](std::shared_ptr<StreamContext>, FrameSink) -> boost::asio::awaitable<Result<>> {
    co_return fail(kNoVideoEditionText);
  };
}

}  // namespace tavlo
