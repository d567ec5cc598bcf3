// The cancellation context of one camera stream: the keyframe grabber cancels it when nobody
// asks for pictures any more; the stream's own parts offer the error that ends it. Openers wait
// on it, and register hooks that close what a blocked call waits on.
//
// Thread-safety: every operation may be called from any thread; the coroutine waits follow the
// rule of waitEither (run them on the stream's strand).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/mutex.h"
#include "camera/async_event.h"

namespace tavlo {

class StreamContext {
 public:
  StreamContext() = default;
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

  void Cancel();
  bool Cancelled() const;
  // Offers the error that ends the stream; only the first offer counts, and none after a cancel.
  void Fail(Error e);
  // Cancelled or failed.
  bool Ended() const { return ended_.IsSet(); }

  // Runs `fn` once when the context ends (at once if it has); see AsyncEvent::OnSet.
  uint64_t OnEnd(std::function<void()> fn) { return ended_.OnSet(std::move(fn)); }
  void Forget(uint64_t id) { ended_.Forget(id); }

  // Until the context ends: no error when it was cancelled, else the error offered.
  boost::asio::awaitable<Result<>> Wait();
  // Sleeps `d`; false when the context ended first (or had ended).
  boost::asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d);
  // Until `ev` is set (true), the context ends or `limit` passes (false).
  boost::asio::awaitable<bool> WaitFor(AsyncEvent& ev, std::chrono::steady_clock::duration limit);


 private:
  Result<> outcome() const;

  mutable Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::optional<Error> err_ GUARDED_BY(mu_);

  AsyncEvent ended_;
};

}  // namespace tavlo
