// A one-shot flag that any thread may set and coroutines may wait for with a time limit. The
// camera streams use it to wait for "cancelled, failed, or something happened" without blocking
// an io thread.
//
// Thread-safety: Set, IsSet, OnSet and Forget may be called from any thread. waitEither must run
// in a coroutine on a strand (or a single-threaded executor): the wake-up is posted to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "base/mutex.h"

namespace tavlo {

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  // Sets the flag and runs every registered hook once (outside the lock).
  void Set();
  bool IsSet() const;
  // Runs `fn` when the flag is set; at once (returning 0) when it already is. `fn` runs on the
  // thread that sets the flag and must not call back into this object.
  uint64_t OnSet(std::function<void()> fn);
  void Forget(uint64_t id);

 private:
  mutable Mutex mu_;
  bool set_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> hooks_ GUARDED_BY(mu_);
};

// Waits until `a` or `b` (when not null) is set or `limit` passes (kForever: no limit). Gives 0
// when `a` is set, 1 when `b` is, -1 when the time ran out.
boost::asio::awaitable<int> waitEither(AsyncEvent& a, AsyncEvent* b, std::chrono::steady_clock::duration limit);

inline constexpr std::chrono::steady_clock::duration kForever = std::chrono::steady_clock::duration::max();

}  // namespace tavlo
