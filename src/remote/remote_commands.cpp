#include "remote/remote_commands.h"

#include "remote/jpeg_fit.h"

namespace tavlo {

std::string runCommand(RelayBackend& hub, const std::string& printerID, const std::string& action) {
  if (action != "pause" && action != "resume" && action != "stop") return kCmdUnsupported;
  if (hub.CurrentSettings().DisableRemoteControl) return kCmdDisabled;
  std::shared_ptr<Monitor> m = hub.MonitorFor(printerID);
  if (!m) return kCmdNotWatched;
  if (auto r = m->Command(action); !r) return r.error().Message.empty() ? "failed" : r.error().Message;
  return "";
}

namespace {

Result<std::string> videoAttempt(VideoSource& v) {
  auto k = v.VideoKeyframe();
  if (!k) return std::unexpected(k.error());
  if (k->size() > kRelayFrameLimit) return fail(kFrameTooLarge);
  return base64(*k);
}

}  // namespace

void cameraFrame(Monitor& m, Record& frame) {
  auto* video = dynamic_cast<VideoSource*>(&m);
  if (video && video->PreferVideo()) {
    auto v = videoAttempt(*video);
    if (v) {
      frame["h264"] = std::move(*v);
    } else {
      frame["error"] = v.error().Message;
    }
    return;
  }
  Result<std::string> still = m.Snapshot();
  if (still) still = shrinkJPEG(*still, kRelayFrameLimit);
  if (still) {
    frame["jpeg"] = base64(*still);
    return;
  }
  if (video) {
    if (auto v = videoAttempt(*video)) {
      frame["h264"] = std::move(*v);
      return;
    }
  }
  frame["error"] = still.error().Message;
}

}  // namespace tavlo
