// The two cameras of one Bambu Lab printer as its monitor offers them: H.264 keyframes from the
// RTSP stream when the printer reports an RTSP address, and JPEG stills from the chamber camera.
// The monitor passes what it knows (address, access code); each path keeps its own grabber,
// replaced when its key changes.
//
// Thread-safety: every operation may be called from any thread; the picture calls block for up
// to the grabber's wait, so call them off the io threads.
#pragma once

#include <string>

#include "base/record.h"
#include "camera/chamber_opener.h"
#include "camera/rtsp_opener.h"
#include "camera/video_grab.h"

namespace tavlo {

inline constexpr const char* kBambuNoVideoText = "bu yazıcının kamerası Hub üzerinden henüz desteklenmiyor";
inline constexpr const char* kBambuNoPictureText = "yazıcının kamerasından görüntü gelmedi — yazıcıda kamera açık mı?";

struct BambuCameraOptions {
  GrabberOptions Grabber;
  RtspOptions Rtsp;
  ChamberOptions Chamber;
};

// The report state's "ipcam"."rtsp_url" when it is text beginning with "rtsp", else "".
std::string bambuRtspURL(const Record& state);

class BambuCamera {
 public:
  explicit BambuCamera(BambuCameraOptions opt = {});
  BambuCamera(const BambuCamera&) = delete;
  BambuCamera& operator=(const BambuCamera&) = delete;

  // With `rtspURL` from bambuRtspURL: "" means the printer has no RTSP camera.
  static bool PreferVideo(const std::string& rtspURL) { return !rtspURL.empty(); }
  Result<std::string> VideoKeyframe(const std::string& rtspURL, const std::string& accessCode);
  Result<std::string> Snapshot(const std::string& ip, const std::string& accessCode);
  // Ends both streams at once; for the monitor's Stop.
  void Stop();

 private:
  const BambuCameraOptions opt_;
  VideoGrab video_;
  VideoGrab chamber_;
};

}  // namespace tavlo
