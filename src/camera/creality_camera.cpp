/*
 * Turns a printer's address into a snapshot URL or a keyframe request.
 */
#include "camera/creality_camera.h"

namespace tavlo {

// video_ reads opt_, not the moved-from parameter, so opt_ must stay declared first.
CrealityCamera::CrealityCamera(CrealityCameraOptions opt) : opt_(std::move(opt)), video_(opt_.Grabber) {}

Result<std::string> CrealityCamera::Snapshot(const std::string& ip) {
  return httpSnapshot("http://" + ip + ":" + opt_.SnapshotPort + "/?action=snapshot", opt_.SnapshotTimeout);
}

Result<std::string> CrealityCamera::VideoKeyframe(const std::string& ip) {
  return video_.Keyframe(ip, crealityWebRTC(ip, opt_.WebRtc));
}

}  // namespace tavlo
