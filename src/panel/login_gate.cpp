#include "panel/login_gate.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tavlo {

LoginGate::LoginGate(LoginGateOptions opt) : opt_(opt) {}

LoginGate::~LoginGate() {
  Stop();
  thread_.join();
}

asio::awaitable<bool> LoginGate::Run(Lane lane, const Check* check) {
  auto init = [this, lane, check](auto handler) {
    // Called from the gate's thread or the caller's; the coroutine goes on on its own executor.
    Done resume = [h = std::move(handler)](bool ran) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ran]() mutable { std::move(h)(ran); });
    };
    enqueue(lane, check, std::move(resume));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(init, asio::use_awaitable);
}

std::deque<MonoTime>* LoginGate::spentLocked(Lane lane) {
  if (lane == Lane::kKnown) return nullptr;
  return lane == Lane::kFresh ? &freshSpent_ : &repeatSpent_;
}

void LoginGate::enqueue(Lane lane, const Check* check, Done resume) {
  std::vector<Done> refused;
  bool start = false;
  bool warn = false;
  {
    MutexLock lk(mu_);
    const MonoTime t = monoNow();
    std::deque<MonoTime>* spent = spentLocked(lane);
    bool spentAll = false;
    if (spent) {
      while (!spent->empty() && spent->front() <= t - opt_.Window) spent->pop_front();
      const int budget = lane == Lane::kFresh ? opt_.FreshChecks : opt_.RepeatChecks;
      spentAll = static_cast<int>(spent->size()) >= budget;
    }
    const bool full = spent && fresh_.size() + repeat_.size() >= opt_.MaxWaiting;
    const bool makeRoom = full && lane == Lane::kFresh && !repeat_.empty();
    if (stopped_ || spentAll || (full && !makeRoom)) {
      refused.push_back(std::move(resume));
      // Once a window at most: a flood must not flood the log too.
      if (spentAll && !stopped_ && (warnedAt_ == MonoTime{} || t - warnedAt_ >= opt_.Window)) {
        warnedAt_ = t;
        warn = true;
      }
    } else {
      if (makeRoom) {
        // The newest guess from an address that failed lately makes way.
        refused.push_back(std::move(repeat_.back().Resume));
        repeat_.pop_back();
        if (!repeatSpent_.empty()) repeatSpent_.pop_back();
      }
      if (spent) spent->push_back(t);
      std::deque<Waiter>& queue = lane == Lane::kKnown ? known_ : lane == Lane::kFresh ? fresh_ : repeat_;
      queue.push_back(Waiter{check, std::move(resume)});
      if (!running_) {
        running_ = true;
        start = true;
      }
    }
  }
  if (warn) logf("Panel şifre denemeleri tüm adreslerden sınıra ulaştı; fazlası reddediliyor");
  for (Done& r : refused) r(false);
  if (start) asio::post(thread_, [this] { drain(); });
}

void LoginGate::drain() {
  for (;;) {
    Waiter w;
    Lane lane = Lane::kFresh;
    {
      MutexLock lk(mu_);
      if (!known_.empty()) {
        w = std::move(known_.front());
        known_.pop_front();
        lane = Lane::kKnown;
      } else if (!fresh_.empty()) {
        w = std::move(fresh_.front());
        fresh_.pop_front();
      } else if (!repeat_.empty()) {
        w = std::move(repeat_.front());
        repeat_.pop_front();
        lane = Lane::kRepeat;
      } else {
        running_ = false;
        return;
      }
    }
    bool right = false;
    try {
      right = (*w.Run)();
    } catch (const std::exception& e) {
      logf("Panel şifre denetimi başarısız: %s", e.what());
    }
    if (right) {
      MutexLock lk(mu_);
      std::deque<MonoTime>* spent = spentLocked(lane);
      if (spent && !spent->empty()) spent->pop_back();
    }
    w.Resume(true);
  }
}

void LoginGate::Stop() {
  std::vector<Done> refused;
  {
    MutexLock lk(mu_);
    stopped_ = true;
    for (Waiter& w : known_) refused.push_back(std::move(w.Resume));
    for (Waiter& w : fresh_) refused.push_back(std::move(w.Resume));
    for (Waiter& w : repeat_) refused.push_back(std::move(w.Resume));
    known_.clear();
    fresh_.clear();
    repeat_.clear();
  }
  for (Done& r : refused) r(false);
}

}  // namespace tavlo
