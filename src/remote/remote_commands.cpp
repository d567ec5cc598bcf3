/*
 * Runs a command on a watched printer and fills camera frames for the relay. cameraFrame tries one
 * source at a time: video alone where the monitor prefers it, otherwise a still first and then
 * video if the monitor has it. An attempt gives Base64 or an error, and one call adds exactly one
 * member to the frame.
 */
#include "remote/remote_commands.h"

#include <functional>

#include "base/runtime.h"
#include "camera/camera_call.h"
#include "remote/jpeg_fit.h"

namespace tavlo {

std::string runCommand(RelayBackend& hub, const std::string& printerID, const std::string& action) {
  if (action != "pause" && action != "resume" && action != "stop") return kCmdUnsupported;
  if (hub.CurrentSettings().DisableRemoteControl) return kCmdDisabled;
  std::shared_ptr<Monitor> m = hub.MonitorFor(printerID);
  if (!m) return kCmdNotWatched;
  // An empty error text would read as success to the caller, so it becomes "failed".
  if (auto r = m->Command(action); !r) return r.error().Message.empty() ? "failed" : r.error().Message;
  return "";
}

namespace {

// A keyframe that fits a relay frame, as Base64.
Result<std::string> videoAttempt(VideoSource& v) {
  auto k = v.VideoKeyframe();
  if (!k) return std::unexpected(k.error());
  // The limit counts raw bytes; Base64 then adds a third, so 300 bytes become 400 characters.
  if (k->size() > kRelayFrameLimit) return fail(kFrameTooLarge);
  return base64(*k);
}

// A still that fits a relay frame, as Base64.
Result<std::string> stillAttempt(Monitor& m) {
  Result<std::string> still = m.Snapshot();
  if (still) still = shrinkJPEG(*still, kRelayFrameLimit);
  if (!still) return still;
  return base64(*still);
}

}  // namespace

boost::asio::awaitable<void> cameraFrame(std::shared_ptr<Monitor> m, Record& frame, AsyncEvent* cancel) {
  Monitor* mon = m.get();
  auto* video = dynamic_cast<VideoSource*>(mon);
  bool prefer = false;
  if (video) prefer = co_await blocking(Runtime::Instance().CameraPool(), [video] { return video->PreferVideo(); });
  std::function<Result<std::string>()> videoCall = [video] { return videoAttempt(*video); };
  if (prefer) {
    Result<std::string> v = co_await awaitCameraCall(std::move(videoCall), cancel);
    if (v) {
      frame["h264"] = std::move(*v);
    } else {
      frame["error"] = v.error().Message;
    }
    // A failed preferred video is reported as it is, with no still tried after it.
    co_return;
  }
  std::function<Result<std::string>()> stillCall = [mon] { return stillAttempt(*mon); };
  Result<std::string> still = co_await awaitCameraCall(std::move(stillCall), cancel);
  if (still) {
    frame["jpeg"] = std::move(*still);
    co_return;
  }
  if (video) {
    Result<std::string> v = co_await awaitCameraCall(std::move(videoCall), cancel);
    if (v) {
      frame["h264"] = std::move(*v);
      co_return;
    }
  }
  // When video was tried too and failed, the still's error is the one reported.
  frame["error"] = still.error().Message;
}

}  // namespace tavlo
