// The keyframe grabber a monitor keeps for one of its cameras, replaced when the camera's key
// (its address, or address and access code) changes.
//
// Thread-safety: every operation may be called from any thread. mu_ is never held while a
// request waits for a picture.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "camera/keyframe_grabber.h"

namespace tavlo {

class VideoGrab {
 public:
  explicit VideoGrab(GrabberOptions opt = {});
  VideoGrab(GrabberOptions opt, boost::asio::any_io_executor ex);
  ~VideoGrab();  // stops every stream it started
  VideoGrab(const VideoGrab&) = delete;
  VideoGrab& operator=(const VideoGrab&) = delete;

  // A picture from the grabber of `key`, made with `open` when there is none yet or the key
  // changed. The grabber it replaces is not stopped: its stream closes when its requests stop.
  Result<std::string> Keyframe(const std::string& key, const Opener& open);
  // True once any picture came through this holder.
  bool Worked();
  // Ends every stream this holder started, at once; later requests fail without waiting.
  void Stop();

 private:
  const GrabberOptions opt_;
  const std::optional<boost::asio::any_io_executor> ex_;

  Mutex mu_;
  std::string key_ GUARDED_BY(mu_);
  std::shared_ptr<KeyframeGrabber> g_ GUARDED_BY(mu_);
  bool ok_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::weak_ptr<KeyframeGrabber>> replaced_ GUARDED_BY(mu_);  // may still be streaming
};

}  // namespace tavlo
