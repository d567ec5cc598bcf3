// One bounded HTTP exchange with a camera (still image, WebRTC signalling) over libcurl, which
// a stream's cancellation ends at once.
//
// Blocking: call it off the io threads. Thread-safe: each call has its own handles.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "camera/stream_context.h"

namespace tavlo {

struct CameraHttpRequest {
  std::string Method = "GET";
  std::string URL;          // plain http only
  std::string ContentType;  // sent when not empty
  std::string Body;
  std::chrono::milliseconds Timeout{6000};  // the whole exchange, body included
  size_t MaxBody = 4 << 20;                 // the answer is cut here
};

struct CameraHttpAnswer {
  long Status = 0;       // 0: no answer came (refused, timed out, cancelled ...)
  std::string Body;      // as far as it was read; empty unless the status is 200
  bool BodyOK = false;   // the body was read to its end, or to MaxBody
};

// Stops reading as soon as a status other than 200 arrives: only its code matters. Redirects
// are not followed. `cancel` may be null.
CameraHttpAnswer cameraHttp(const CameraHttpRequest& req, StreamContext* cancel);

}  // namespace tavlo
