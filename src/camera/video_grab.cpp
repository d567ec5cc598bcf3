/*
 * Serves pictures from one current grabber, replaced when the key differs from the stored one. The
 * grabber is chosen under the mutex but used through a shared pointer after it is released, so a
 * key change cannot destroy it during a request. Replaced grabbers are held weakly, which lets
 * Stop reach those still alive.
 */
#include "camera/video_grab.h"

#include <algorithm>
#include <utility>

namespace tavlo {

VideoGrab::VideoGrab(GrabberOptions opt) : opt_(opt) {}

VideoGrab::VideoGrab(GrabberOptions opt, boost::asio::any_io_executor ex) : opt_(opt), ex_(std::move(ex)) {}

VideoGrab::~VideoGrab() { Stop(); }

Result<std::string> VideoGrab::Keyframe(const std::string& key, const Opener& open) {
  std::shared_ptr<KeyframeGrabber> g;
  {
    MutexLock lock(mu_);
    if (stopped_) return std::unexpected(errNoKeyframe());
    if (!g_ || key != key_) {
      if (g_) {
        // Without this the list would grow with each key change.
        std::erase_if(replaced_, [](const auto& w) { return w.expired(); });
        replaced_.push_back(g_);
      }
      g_ = ex_ ? KeyframeGrabber::Create(open, opt_, *ex_) : KeyframeGrabber::Create(open, opt_);
      key_ = key;
    }
    g = g_;
  }
  auto res = g->Keyframe();
  if (res) {
    MutexLock lock(mu_);
    ok_ = true;
  }
  return res;
}

bool VideoGrab::Worked() {
  MutexLock lock(mu_);
  return ok_;
}

void VideoGrab::Stop() {
  std::vector<std::shared_ptr<KeyframeGrabber>> all;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    if (g_) all.push_back(g_);
    for (auto& w : replaced_) {
      if (auto g = w.lock()) all.push_back(std::move(g));
    }
    replaced_.clear();
  }
  for (auto& g : all) g->Stop();
}

}  // namespace tavlo
