// The video module's one exported function (video_module.h).
#include "camera/gst/gst_support.h"
#include "camera/gst/gst_webrtc_peer.h"
#include "camera/video_module.h"

namespace tavlo {
namespace {

class GstVideoModule final : public VideoModule {
 public:
  std::unique_ptr<WebRtcPeer> NewPeer(WebRtcPeerEvents* events, std::string& why) override {
    if (auto init = ensureGst(); !init) {
      why = init.error().Message;
      return nullptr;
    }
    auto peer = std::make_unique<GstWebRtcPeer>(events);
    if (!peer->Build(why)) return nullptr;
    return peer;
  }
  int LivePipelines() override { return livePipelinesForTest(); }
};

}  // namespace
}  // namespace tavlo

extern "C" __attribute__((visibility("default"))) tavlo::VideoModule* tavloVideoModule(int version) {
  if (version != tavlo::kVideoModuleVersion) return nullptr;
  static auto* module = new tavlo::GstVideoModule;
  return module;
}
