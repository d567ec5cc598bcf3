// The panel's password and setup-code checks over all client addresses, in front of the
// hashing. The per-address limit stops one address; this stops many addresses together.
//
// Checks run one at a time on a thread of the gate's own, so guessing never takes more than one
// core, and never the io threads (panel, printers) or the blocking pool (account, files). A
// waiting check holds no thread: its coroutine is resumed when its check is done.
//
// Three lanes, served in order within a lane, each ahead of the next:
//   - known: a browser that logged in before (it shows a token only a right password gave). No
//     budget and never refused for room: its owner bounds it (a few failures end the token).
//   - fresh: an address without a recent failure.
//   - repeat: an address that failed lately.
// Fresh and repeat checks share a bounded queue; when it is full a fresh check takes the place
// of the newest repeat check, which is refused. Each of the two has a budget of checks per
// window over all addresses; a check of a lane whose budget is spent is refused at once. A
// correct password gives its check back. So a user waits for the check in progress and the
// checks of their own lane ahead of them, never for a guesser's flood from addresses that
// already failed; and a browser that logged in before gets through even when guessers with
// more fresh addresses than the fresh budget have spent it.
//
// Thread-safety: every member may be called from any thread. mu_ guards the queue and the
// budgets and is never held while a check runs or a waiter is resumed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "base/clock.h"
#include "base/mutex.h"

namespace tavlo {

namespace asio = boost::asio;

struct LoginGateOptions {
  // Checks waiting for their turn (the one in progress not counted).
  size_t MaxWaiting = 32;
  std::chrono::seconds Window{300};
  // Checks per Window over all fresh addresses: more than an IPv4 /24 network holds hosts, so a
  // guesser on the user's own network, each address fresh once a window, cannot spend it.
  int FreshChecks = 300;
  // Checks per Window over all addresses that failed lately.
  int RepeatChecks = 50;
};

class LoginGate {
 public:
  enum class Lane { kKnown, kFresh, kRepeat };
  // Returns true when the password (or code) was right: its check is given back to the budget.
  using Check = std::function<bool()>;

  explicit LoginGate(LoginGateOptions opt = {});
  // Stop(), then waits for the check in progress.
  ~LoginGate();
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // Runs *check on the gate's thread when its turn comes and resumes with true; false when it
  // was refused: its lane's budget spent, no room in the queue, or the gate stopped. *check must
  // stay alive until this returns (a local of the awaiting coroutine does).
  asio::awaitable<bool> Run(Lane lane, const Check* check);

  // Refuses every waiting check and every later one; the check in progress finishes.
  void Stop();

 private:
  // Resumes the waiting coroutine on its own executor.
  using Done = std::move_only_function<void(bool)>;
  struct Waiter {
    const Check* Run = nullptr;
    Done Resume;
  };

  void enqueue(Lane lane, const Check* check, Done done);
  void drain();
  // The lane's budget record; none for known browsers.
  std::deque<MonoTime>* spentLocked(Lane lane) REQUIRES(mu_);

  const LoginGateOptions opt_;

  Mutex mu_;
  std::deque<Waiter> known_ GUARDED_BY(mu_);
  std::deque<Waiter> fresh_ GUARDED_BY(mu_);
  std::deque<Waiter> repeat_ GUARDED_BY(mu_);
  // When each check of the window was let in, per lane.
  std::deque<MonoTime> freshSpent_ GUARDED_BY(mu_);
  std::deque<MonoTime> repeatSpent_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // drain() is on the thread
  bool stopped_ GUARDED_BY(mu_) = false;
  MonoTime warnedAt_ GUARDED_BY(mu_){};  // when a spent budget was last logged

  asio::thread_pool thread_{1};  // last: joined before the fields above go
};

}  // namespace tavlo
