/*
 * Fetches one picture with a blocking GET and returns its body only after checking status and
 * content.
 */
#include "camera/http_snapshot.h"

#include <cstdio>

#include "camera/camera_http.h"

namespace tavlo {

std::string cameraStatusText(long status) {
  char buf[64];
  std::snprintf(buf, sizeof buf, kCameraStatusFormat, static_cast<int>(status));
  return buf;
}

Result<std::string> httpSnapshot(const std::string& url, std::chrono::milliseconds timeout) {
  CameraHttpRequest req;
  req.URL = url;
  req.Timeout = timeout;
  req.MaxBody = kSnapshotMaxBytes;
  CameraHttpAnswer a = cameraHttp(req, nullptr);
  // Status 0 means no HTTP answer; other non-200 statuses also travel as the error code.
  if (a.Status == 0) return fail(kSnapshotUnreachableText);
  if (a.Status != 200) return fail(cameraStatusText(a.Status), static_cast<int>(a.Status));
  // The casts matter because a signed char holding 0xff would compare as -1.
  if (!a.BodyOK || a.Body.size() < 4 || static_cast<unsigned char>(a.Body[0]) != 0xff ||
      static_cast<unsigned char>(a.Body[1]) != 0xd8) {
    return fail(kSnapshotUnreadableText);
  }
  return std::move(a.Body);
}

}  // namespace tavlo
