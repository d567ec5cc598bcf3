#include "camera/async_event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace tavlo {

namespace asio = boost::asio;

void AsyncEvent::Set() {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    MutexLock lock(mu_);
    if (set_) return;
    set_ = true;
    hooks.swap(hooks_);
  }
  for (auto& [id, fn] : hooks) fn();
}

bool AsyncEvent::IsSet() const {
  MutexLock lock(mu_);
  return set_;
}

uint64_t AsyncEvent::OnSet(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!set_) {
      uint64_t id = next_++;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void AsyncEvent::Forget(uint64_t id) {
  if (id == 0) return;
  MutexLock lock(mu_);
  hooks_.erase(id);
}

asio::awaitable<int> waitEither(AsyncEvent& a, AsyncEvent* b, std::chrono::steady_clock::duration limit) {
  auto firstSet = [&]() -> int {
    if (a.IsSet()) return 0;
    if (b && b->IsSet()) return 1;
    return -1;
  };
  if (int i = firstSet(); i >= 0) co_return i;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  if (limit == kForever) {
    timer->expires_at(asio::steady_timer::time_point::max());
  } else {
    timer->expires_after(limit);
  }
  // The wake-up is posted to this coroutine's strand, so it runs after the wait has begun even
  // when an event is set on another thread right now.
  auto wake = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
  uint64_t hookA = a.OnSet(wake);
  uint64_t hookB = b ? b->OnSet(wake) : 0;
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  a.Forget(hookA);
  if (b) b->Forget(hookB);
  co_return firstSet();
}

}  // namespace tavlo
