#include "camera/bambu_camera.h"

namespace tavlo {

std::string bambuRtspURL(const Record& state) {
  const Record* ipcam = member(state, "ipcam");
  if (!ipcam) return "";
  std::string url = getString(*ipcam, "rtsp_url");
  return url.starts_with("rtsp") ? url : "";
}

BambuCamera::BambuCamera(BambuCameraOptions opt) : opt_(opt), video_(opt.Grabber), chamber_(opt.Grabber) {}

Result<std::string> BambuCamera::VideoKeyframe(const std::string& rtspURL, const std::string& accessCode) {
  if (rtspURL.empty()) return fail(kBambuNoVideoText);
  return video_.Keyframe(rtspURL + "|" + accessCode, bambuRTSP(rtspURL, accessCode, opt_.Rtsp));
}

Result<std::string> BambuCamera::Snapshot(const std::string& ip, const std::string& accessCode) {
  auto res = chamber_.Keyframe(ip + "|" + accessCode, bambuChamber(ip, accessCode, opt_.Chamber));
  if (!res && isNoKeyframe(res.error())) return fail(kBambuNoPictureText);
  return res;
}

void BambuCamera::Stop() {
  video_.Stop();
  chamber_.Stop();
}

}  // namespace tavlo
