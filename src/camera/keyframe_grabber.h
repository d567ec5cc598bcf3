// Keeps the latest picture of one camera stream for requests that come at irregular moments:
// the first request opens the stream, every request within the freshness window gets the same
// picture, and the stream is closed when nobody asked for a while.
//
// A picture is opaque bytes: an H.264 keyframe or a JPEG. The opener supplied by the camera
// connects, hands every new picture to the sink and returns when its context is cancelled (no
// error) or the stream fails (the error goes to the requests waiting at that moment).
//
// Thread-safety: Keyframe and Stop may be called from any thread, any number at once; they share
// one stream. Keyframe blocks its caller for up to Wait, so call it off the io threads. The
// stream task runs on its own strand of the io_context; mu_ is only held for a few fields and
// never while calling the opener or waiting.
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
#include "camera/stream_context.h"

namespace tavlo {

// No picture arrived within a request's wait while the stream was running.
inline constexpr const char* kNoKeyframeText = "kamera görüntüsü bekleniyor";
Error errNoKeyframe();
bool isNoKeyframe(const Error& e);

// Called by a stream with each complete picture; from any thread.
using FrameSink = std::function<void(std::string frame)>;
// Runs one stream until its context is cancelled (returns no error) or the stream fails.
using Opener =
    std::function<boost::asio::awaitable<Result<>>(std::shared_ptr<StreamContext> ctx, FrameSink sink)>;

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
  // running). Every caller gets the same bytes.
  Result<std::string> Keyframe();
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
  Result<std::shared_ptr<const std::string>> keyframeLocked() REQUIRES(mu_);
  void changedLocked() REQUIRES(mu_);

  const Opener open_;
  const GrabberOptions opt_;
  const boost::asio::any_io_executor ex_;

  Mutex mu_;
  CondVar changed_;  // a picture arrived or the stream ended
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // counts those, for the waits on changed_
  std::shared_ptr<const std::string> latest_ GUARDED_BY(mu_);
  TimePoint at_ GUARDED_BY(mu_) = kZeroTime;
  TimePoint lastUse_ GUARDED_BY(mu_) = kZeroTime;
  std::optional<Error> err_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<StreamContext> ctx_ GUARDED_BY(mu_);  // the running stream's
};

}  // namespace tavlo
