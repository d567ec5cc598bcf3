/*
 * Records how a stream ended under the mutex, then sets one event that wakes the waits. The state
 * is written before the event is set, so a woken waiter finds its outcome in place.
 */
#include "camera/stream_context.h"

namespace tavlo {

namespace asio = boost::asio;

void StreamContext::Cancel() {
  {
    MutexLock lock(mu_);
    cancelled_ = true;
  }
  ended_.Set();
}

bool StreamContext::Cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

void StreamContext::Fail(Error e) {
  {
    MutexLock lock(mu_);
    if (cancelled_ || err_) return;
    err_ = std::move(e);
  }
  ended_.Set();
}

Result<> StreamContext::outcome() const {
  MutexLock lock(mu_);
  // A cancel hides even an error offered before it.
  if (cancelled_ || !err_) return {};
  return std::unexpected(*err_);
}

asio::awaitable<Result<>> StreamContext::Wait() {
  co_await waitEither(ended_, nullptr, kForever);
  co_return outcome();
}

asio::awaitable<bool> StreamContext::Sleep(std::chrono::steady_clock::duration d) {
  int i = co_await waitEither(ended_, nullptr, d);
  // A negative index means the time ran out before the context ended.
  co_return i < 0;
}

asio::awaitable<bool> StreamContext::WaitFor(AsyncEvent& ev, std::chrono::steady_clock::duration limit) {
  int i = co_await waitEither(ev, &ended_, limit);
  co_return i == 0;
}

}  // namespace tavlo
