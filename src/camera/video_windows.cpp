// The video openers of an edition without GStreamer: every stream fails at once, so the
// monitors fall back to still images where the printer has them.
#include "camera/rtsp_opener.h"
#include "camera/webrtc_opener.h"

namespace tavlo {
namespace {

Opener noVideo() {
  return [](std::shared_ptr<StreamContext>, FrameSink) -> boost::asio::awaitable<Result<>> {
    co_return fail(kNoVideoEditionText);
  };
}

}  // namespace

bool videoSupported() { return false; }

Opener bambuRTSP(std::string, std::string, RtspOptions) { return noVideo(); }

Opener crealityWebRTC(std::string, WebRtcOptions) { return noVideo(); }

}  // namespace tavlo
