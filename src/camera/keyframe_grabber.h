// Keeps the latest picture of one camera stream for requests that come at irregular moments:
// the first request opens the stream, every request within the freshness window gets the same
// picture, and the stream is closed when nobody asked for a while.
//
// A picture is opaque bytes: an H.264 keyframe or a JPEG. The opener supplied by the camera
// connects, hands every new picture to the sink and returns when its context is cancelled (no
// error) or the stream fails (the error goes to the requests waiting at that moment).
//
// Every wait and age here (the request's wait, freshness, the idle close) runs on the monotonic
// clock of the clock seam: a wall clock that is set back or forward changes none of them.
//
// Thread-safety: Keyframe and Stop may be called from any thread, any number at once; they share
// one stream. Keyframe blocks its caller for up to Wait, so call it off the io threads, or make
// the call inside a camera request (camera_call.h), where it never blocks. The stream task runs
// on its own strand of the io_context; mu_ is only held for a few fields and never while calling
// the opener or waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "camera/async_event.h"
#include "camera/stream_context.h"

namespace tavlo {

struct CameraRequest;

// No picture arrived within a request's wait while the stream was running.
inline constexpr const char* kNoKeyframeText = "kamera görüntüsü bekleniyor";
Error errNoKeyframe();
bool isNoKeyframe(const Error& e);

// A video stream that delivers no media for this long has failed, whatever kind of camera it is.
inline constexpr std::chrono::milliseconds kNoMediaTimeout{10000};

// Called by a stream with each complete picture; from any thread.
using FrameSink = std::function<void(std::string frame)>;
// Runs one stream until its context is cancelled (returns no error) or the stream fails.
using Opener = std::function<boost::asio::awaitable<Result<>>(std::shared_ptr<StreamContext> ctx, FrameSink sink)>;

struct GrabberOptions {
  std::chrono::milliseconds Wait{8000};        // longest wait of one request
  std::chrono::milliseconds Fresh{20000};      // older pictures are not handed out
  std::chrono::milliseconds Poll{200};         // a waiting request looks again at least this often
  std::chrono::milliseconds IdleClose{15000};  // the stream closes when the last request is older
  std::chrono::milliseconds IdleCheck{1000};   // how often the stream looks at that
};

class KeyframeGrabber : public std::enable_shared_from_this<KeyframeGrabber> {
 public:
  // `ex`: where the stream task runs (the hub's io_context unless a test says otherwise).
  static std::shared_ptr<KeyframeGrabber> Create(Opener open, GrabberOptions opt = {});
  static std::shared_ptr<KeyframeGrabber> Create(Opener open, GrabberOptions opt, boost::asio::any_io_executor ex);

  KeyframeGrabber(const KeyframeGrabber&) = delete;
  KeyframeGrabber& operator=(const KeyframeGrabber&) = delete;

  // The latest picture when it is fresh, else waits for one (starting the stream if it is not
  // running). Every caller gets the same bytes. Inside a camera request it does not wait: it
  // records this grabber in the request and returns errNoKeyframe at once; the request then
  // awaits AwaitAnswer and asks again, keeping the deadline of its first ask.
  Result<std::string> Keyframe();
  // Returns once a request with this deadline has its answer here (a fresh picture, the stream's
  // error, the deadline passed, the grabber stopped) or `cancel` is set. Holds no thread while it
  // waits; run it on a strand.
  boost::asio::awaitable<void> AwaitAnswer(MonoTime deadline, AsyncEvent* cancel);
  // Ends the stream at once and for good: later requests get errNoKeyframe without waiting.
  void Stop();
  bool Running();
  // Requests inside Keyframe right now.
  int WaitingForTest();

 private:
  KeyframeGrabber(Opener open, GrabberOptions opt, boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> run(std::shared_ptr<StreamContext> ctx);
  // `self` keeps the grabber alive for as long as the watch runs.
  boost::asio::awaitable<void> watch(std::shared_ptr<KeyframeGrabber> self, std::shared_ptr<StreamContext> ctx);
  void onFrame(const StreamContext* ctx, std::string frame);
  // The body of Keyframe: the picture to copy, or the error.
  Result<std::shared_ptr<const std::string>> keyframeLocked(CameraRequest* req) REQUIRES(mu_);
  bool answeredLocked(MonoTime deadline) REQUIRES(mu_);
  // Wakes the waiting requests; the event it returns is set by the caller once mu_ is released.
  [[nodiscard]] std::shared_ptr<AsyncEvent> changedLocked() REQUIRES(mu_);

  const Opener open_;
  const GrabberOptions opt_;
  const boost::asio::any_io_executor ex_;

  Mutex mu_;
  CondVar changed_;                       // a picture arrived or the stream ended
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // counts those, for the waits on changed_
  // Set and replaced at each change, for the requests that await one.
  std::shared_ptr<AsyncEvent> changedEvent_ GUARDED_BY(mu_) = std::make_shared<AsyncEvent>();
  std::shared_ptr<const std::string> latest_ GUARDED_BY(mu_);
  MonoTime at_ GUARDED_BY(mu_);
  MonoTime lastUse_ GUARDED_BY(mu_);
  std::optional<Error> err_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<StreamContext> ctx_ GUARDED_BY(mu_);  // the running stream's
};

}  // namespace tavlo
