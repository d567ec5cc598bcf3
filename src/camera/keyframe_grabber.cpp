#include "camera/keyframe_grabber.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "camera/camera_call.h"

namespace tavlo {

namespace asio = boost::asio;

Error errNoKeyframe() { return Error{kNoKeyframeText}; }
bool isNoKeyframe(const Error& e) { return e.Message == kNoKeyframeText && e.Code == 0; }

std::shared_ptr<KeyframeGrabber> KeyframeGrabber::Create(Opener open, GrabberOptions opt) {
  return Create(std::move(open), opt, Runtime::Instance().Io().get_executor());
}

std::shared_ptr<KeyframeGrabber> KeyframeGrabber::Create(Opener open, GrabberOptions opt, asio::any_io_executor ex) {
  return std::shared_ptr<KeyframeGrabber>(new KeyframeGrabber(std::move(open), opt, std::move(ex)));
}

KeyframeGrabber::KeyframeGrabber(Opener open, GrabberOptions opt, asio::any_io_executor ex)
    : open_(std::move(open)), opt_(opt), ex_(std::move(ex)) {}

Result<std::string> KeyframeGrabber::Keyframe() {
  CameraRequest* req = currentCameraRequest();
  Result<std::shared_ptr<const std::string>> got;
  {
    MutexLock lock(mu_);
    got = keyframeLocked(req);
  }
  if (!got) return std::unexpected(std::move(got.error()));
  return **got;  // copied outside the lock: it may be megabytes
}

Result<std::shared_ptr<const std::string>> KeyframeGrabber::keyframeLocked(CameraRequest* req) {
  if (stopped_) return std::unexpected(errNoKeyframe());
  lastUse_ = monoNow();
  // A request asking again after it awaited this grabber: it waits on as if it had never left,
  // so it sees the error of a stream that ended meanwhile instead of starting a new one.
  const bool resumed = req && req->Waiting.get() == this;
  if (!running_ && !resumed) {
    running_ = true;
    latest_.reset();
    err_.reset();
    ctx_ = std::make_shared<StreamContext>();
    // co_spawn only posts to the new strand: nothing runs here, under mu_.
    asio::co_spawn(asio::make_strand(ex_), run(ctx_), asio::detached);
  }
  if (req && !req->Deadline) req->Deadline = monoNow() + opt_.Wait;
  const MonoTime deadline = req ? *req->Deadline : monoNow() + opt_.Wait;
  ++waiting_;
  for (;;) {
    if (latest_ && monoNow() - at_ < opt_.Fresh) {
      --waiting_;
      return latest_;
    }
    std::optional<Error> out;
    if (!running_ && err_) {
      out = *err_;
    } else if (stopped_) {
      out = errNoKeyframe();
    } else if (monoNow() > deadline) {
      out = err_ ? *err_ : errNoKeyframe();
    } else if (req) {
      // No thread waits here: the request awaits this grabber and asks again.
      req->Waiting = shared_from_this();
      req->Deferred = true;
      out = errNoKeyframe();
    }
    if (out) {
      --waiting_;
      return std::unexpected(std::move(*out));
    }
    // Polls as well: the deadline is on the clock seam, which a test may move without a signal.
    const uint64_t seen = changes_;
    changed_.WaitFor(mu_, opt_.Poll, [&]() REQUIRES(mu_) { return changes_ != seen; });
  }
}

bool KeyframeGrabber::answeredLocked(MonoTime deadline) {
  const MonoTime t = monoNow();
  return (latest_ && t - at_ < opt_.Fresh) || (!running_ && err_) || stopped_ || t > deadline;
}

asio::awaitable<void> KeyframeGrabber::AwaitAnswer(MonoTime deadline, AsyncEvent* cancel) {
  {
    MutexLock lock(mu_);
    ++waiting_;
  }
  for (;;) {
    std::shared_ptr<AsyncEvent> changed;
    {
      MutexLock lock(mu_);
      if (!answeredLocked(deadline)) changed = changedEvent_;
    }
    if (!changed || (cancel && cancel->IsSet())) break;
    // Looks again at least every Poll: the deadline is on the clock seam, which a test may move
    // without a signal.
    co_await waitEither(*changed, cancel, opt_.Poll);
  }
  MutexLock lock(mu_);
  --waiting_;
}

std::shared_ptr<AsyncEvent> KeyframeGrabber::changedLocked() {
  ++changes_;
  changed_.SignalAll();
  return std::exchange(changedEvent_, std::make_shared<AsyncEvent>());
}

int KeyframeGrabber::WaitingForTest() {
  MutexLock lock(mu_);
  return waiting_;
}

void KeyframeGrabber::Stop() {
  std::shared_ptr<StreamContext> ctx;
  std::shared_ptr<AsyncEvent> changed;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    ctx = ctx_;
    changed = changedLocked();
  }
  changed->Set();
  if (ctx) ctx->Cancel();
}

bool KeyframeGrabber::Running() {
  MutexLock lock(mu_);
  return running_;
}

void KeyframeGrabber::onFrame(const StreamContext* ctx, std::string frame) {
  auto shared = std::make_shared<const std::string>(std::move(frame));
  std::shared_ptr<AsyncEvent> changed;
  {
    MutexLock lock(mu_);
    if (ctx_.get() != ctx || ctx->Cancelled()) return;  // a late picture of a closed stream
    latest_ = std::move(shared);
    at_ = monoNow();
    err_.reset();
    changed = changedLocked();
  }
  changed->Set();
}

asio::awaitable<void> KeyframeGrabber::run(std::shared_ptr<StreamContext> ctx) {
  // Holds the grabber while its stream runs: a holder may drop it meanwhile.
  auto self = shared_from_this();
  auto strand = co_await asio::this_coro::executor;
  asio::co_spawn(strand, watch(self, ctx), asio::detached);
  std::weak_ptr<KeyframeGrabber> weak = self;
  FrameSink sink = [weak, raw = ctx.get()](std::string frame) {
    if (auto g = weak.lock()) g->onFrame(raw, std::move(frame));
  };
  Result<> res;
  try {
    res = co_await open_(ctx, std::move(sink));
  } catch (const std::exception& e) {
    logf("Kamera akışı beklenmedik biçimde bitti: %s", e.what());
    res = fail(e.what());
  }
  std::shared_ptr<AsyncEvent> changed;
  {
    MutexLock lock(mu_);
    if (!ctx->Cancelled() && !res) err_ = res.error();
    running_ = false;
    if (ctx_ == ctx) ctx_.reset();
    changed = changedLocked();
  }
  changed->Set();
  ctx->Cancel();
}

asio::awaitable<void> KeyframeGrabber::watch(std::shared_ptr<KeyframeGrabber> /*self*/,
                                             std::shared_ptr<StreamContext> ctx) {
  // (No co_await inside a condition: GCC 12 destroys such frames twice.)
  for (;;) {
    const bool awake = co_await ctx->Sleep(opt_.IdleCheck);
    if (!awake) break;
    MonoTime last;
    {
      MutexLock lock(mu_);
      last = lastUse_;
    }
    if (monoNow() - last > opt_.IdleClose) {
      ctx->Cancel();
      break;
    }
  }
}

}  // namespace tavlo
