// Camera calls made from a coroutine without holding a thread while they wait for a picture.
//
// A monitor's camera calls (Monitor::Snapshot, VideoSource::VideoKeyframe) are plain functions
// that may wait up to a grabber's Wait for a picture. awaitCameraCall runs such a call on the
// camera pool inside a request: a keyframe grabber asked inside it never blocks; when it would
// have to wait it records itself in the request and returns at once. The coroutine then awaits
// that grabber (no thread is held meanwhile) until it has the answer and makes the call again,
// which the grabber now answers at once. The request keeps the deadline of its first ask.
//
// Thread-safety: each request belongs to one coroutine; run it on a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "camera/async_event.h"

namespace tavlo {

class KeyframeGrabber;

struct CameraRequest {
  // Set by a grabber that would have had to wait: the request awaits it, then asks again.
  bool Deferred = false;
  std::shared_ptr<KeyframeGrabber> Waiting;
  std::optional<MonoTime> Deadline;  // set by the first grabber asked
};

// The request the calling thread works for, or nullptr outside awaitCameraCall.
CameraRequest* currentCameraRequest();

// Runs `call` as above and gives its answer. When `cancel` is set meanwhile, gives at once what
// the last call gave (errNoKeyframe while a picture is awaited).
boost::asio::awaitable<Result<std::string>> awaitCameraCall(std::function<Result<std::string>()> call,
                                                            AsyncEvent* cancel = nullptr);

}  // namespace tavlo
