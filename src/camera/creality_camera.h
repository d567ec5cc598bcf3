// The camera of one Creality printer as its monitor offers it: a still JPEG over HTTP on port
// 8080, and H.264 keyframes from the WebRTC video (signalling on port 8000) through a grabber
// keyed by the printer's address.
//
// Thread-safety: every operation may be called from any thread; Snapshot and VideoKeyframe block
// (up to 6 s and the grabber's wait), so call them off the io threads.
#pragma once

#include <chrono>
#include <string>

#include "camera/http_snapshot.h"
#include "camera/video_grab.h"
#include "camera/webrtc_opener.h"

namespace tavlo {

struct CrealityCameraOptions {
  GrabberOptions Grabber;
  WebRtcOptions WebRtc;
  std::string SnapshotPort = "8080";
  std::chrono::milliseconds SnapshotTimeout{6000};
};

class CrealityCamera {
 public:
  explicit CrealityCamera(CrealityCameraOptions opt = {});
  CrealityCamera(const CrealityCamera&) = delete;
  CrealityCamera& operator=(const CrealityCamera&) = delete;

  Result<std::string> Snapshot(const std::string& ip);
  Result<std::string> VideoKeyframe(const std::string& ip);
  // True once video gave a keyframe: video is tried first from then on.
  bool PreferVideo() { return video_.Worked(); }
  // Ends the video stream at once; for the monitor's Stop.
  void Stop() { video_.Stop(); }

 private:
  const CrealityCameraOptions opt_;
  VideoGrab video_;
};

}  // namespace tavlo
