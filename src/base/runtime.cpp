#include "base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "base/log.h"
#include "base/mutex.h"
#include "base/session_wake.h"

namespace tavlo {

namespace {

// How long a busy session thread gathers readiness before it looks: the most a report waits.
constexpr std::chrono::milliseconds kSessionBatch{40};

// Ends the session thread's pause early (wakeSessionThread).
struct PauseWake {
  Mutex Mu;
  CondVar Cv;
  bool Woken GUARDED_BY(Mu) = false;
};

PauseWake& pauseWake() {
  // Never destroyed: the session thread may still pause while the process exits.
  static auto* w = new PauseWake();
  return *w;
}

// A farm's reports arrive one at a time, spread over the second, and waking up costs more than
// reading one. While the thread is busy (woken again within kSessionBatch of its last round) it
// takes whatever arrives within kSessionBatch of a wake-up together; a report after a quiet spell
// is handled at once, and so is work another thread waits for.
void runBatched(asio::io_context& io) {
  PauseWake& pw = pauseWake();
  auto last = std::chrono::steady_clock::time_point();
  while (io.run_one() > 0) {
    const auto woke = std::chrono::steady_clock::now();
    io.poll();
    MutexLock lk(pw.Mu);
    if (woke - last < kSessionBatch) {
      pw.Cv.WaitUntil(pw.Mu, woke + kSessionBatch, [&]() REQUIRES(pw.Mu) { return pw.Woken; });
    }
    pw.Woken = false;
    last = std::chrono::steady_clock::now();
  }
}

}  // namespace

void wakeSessionThread() {
  PauseWake& pw = pauseWake();
  {
    MutexLock lk(pw.Mu);
    pw.Woken = true;
  }
  pw.Cv.Signal();
}

Runtime::Runtime(int ioThreads, int blockingThreads, int cameraThreads, int pictureThreads)
    : work_(asio::make_work_guard(io_)),
      sessionWork_(asio::make_work_guard(session_)),
      blocking_(static_cast<size_t>(blockingThreads)),
      camera_(static_cast<size_t>(cameraThreads)),
      picture_(static_cast<size_t>(pictureThreads)) {
  for (int i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  sessionThread_ = std::thread([this] { runBatched(session_); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  sessionWork_.reset();
  session_.stop();
  sessionThread_.join();
  blocking_.stop();
  blocking_.join();
  camera_.stop();
  camera_.join();
  picture_.stop();
  picture_.join();
}

Runtime& Runtime::Instance() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(Runtime::Instance().Io(), delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) mutable {
    asio::post(Runtime::Instance().BlockingPool(), std::move(fn));
  });
}

// ---- Task ----

struct Task::State {
  explicit State(asio::io_context& io) : Strand(asio::make_strand(io)), Timer(Strand) {}

  asio::strand<asio::io_context::executor_type> Strand;
  // Used only on the strand: the body runs there and Stop/Wake post their cancels there.
  asio::steady_timer Timer;
  bool Wakeable = false;  // strand only: the current pause is a WaitWake
  Body Routine;

  Mutex Mu;
  bool Stopping GUARDED_BY(Mu) = false;
  bool WakePending GUARDED_BY(Mu) = false;
  // A WaitWake is pausing (or about to), and whether a Wake has posted its cancel since: only the
  // first Wake of a pause goes through the strand, the others just leave WakePending set.
  bool Waiting GUARDED_BY(Mu) = false;
  bool WakePosted GUARDED_BY(Mu) = false;
  bool Started GUARDED_BY(Mu) = false;
  bool Done GUARDED_BY(Mu) = false;
  CondVar Finished;
};

namespace {

// Ends the pause in progress (only a WaitWake when `onlyWakeable`). Posted to the strand, so it
// runs after whatever the body is doing now: a pause that has just begun is ended too.
void cancelPause(const std::shared_ptr<Task::State>& st, bool onlyWakeable) {
  asio::post(st->Strand, [st, onlyWakeable] {
    if (!onlyWakeable || st->Wakeable) st->Timer.cancel();
  });
}

}  // namespace

Task::Task(asio::io_context& io) : st_(std::make_shared<State>(io)) {}

Task::~Task() {
  Stop();
  Join();
}

void Task::Start(Body body) {
  {
    MutexLock lock(st_->Mu);
    if (st_->Started) return;
    st_->Started = true;
  }
  st_->Routine = std::move(body);
  std::shared_ptr<State> st = st_;
  asio::co_spawn(st->Strand, st->Routine(), [st](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logf("Arka plan görevi hata verdi: %s", ex.what());
      } catch (...) {
        logf("Arka plan görevi hata verdi");
      }
    }
    MutexLock lock(st->Mu);
    st->Done = true;
    st->Finished.SignalAll();
  });
}

void Task::Stop() {
  {
    MutexLock lock(st_->Mu);
    if (st_->Stopping) return;
    st_->Stopping = true;
  }
  cancelPause(st_, /*onlyWakeable=*/false);
}

bool Task::Stopping() const {
  MutexLock lock(st_->Mu);
  return st_->Stopping;
}

void Task::Join() {
  State& st = *st_;
  MutexLock lock(st.Mu);
  st.Finished.Wait(st.Mu, [&]() REQUIRES(st.Mu) { return st.Done || !st.Started; });
}

void Task::Wake() {
  {
    MutexLock lock(st_->Mu);
    st_->WakePending = true;
    if (!st_->Waiting || st_->WakePosted) return;  // the next WaitWake sees WakePending
    st_->WakePosted = true;
  }
  cancelPause(st_, /*onlyWakeable=*/true);
}

asio::awaitable<bool> Task::Sleep(std::chrono::steady_clock::duration d) {
  return SleepUntil(std::chrono::steady_clock::now() + d);
}

asio::awaitable<bool> Task::SleepUntil(std::chrono::steady_clock::time_point t) {
  State* st = st_.get();
  {
    MutexLock lock(st->Mu);
    if (st->Stopping) co_return false;
  }
  st->Timer.expires_at(t);
  co_await st->Timer.async_wait(asio::as_tuple(asio::use_awaitable));
  MutexLock lock(st->Mu);
  co_return !st->Stopping;
}

asio::awaitable<bool> Task::WaitWake() {
  return WaitWakeUntil(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<bool> Task::WaitWakeUntil(std::chrono::steady_clock::time_point deadline) {
  State* st = st_.get();
  {
    MutexLock lock(st->Mu);
    if (st->Stopping) co_return false;
    if (st->WakePending) {
      st->WakePending = false;
      co_return true;
    }
    // Set with the check above under one lock: a Wake from now on posts its cancel, which runs
    // on the strand after this pause has begun.
    st->Waiting = true;
    st->WakePosted = false;
  }
  st->Wakeable = true;
  st->Timer.expires_at(deadline);
  co_await st->Timer.async_wait(asio::as_tuple(asio::use_awaitable));
  st->Wakeable = false;
  MutexLock lock(st->Mu);
  st->Waiting = false;
  st->WakePending = false;
  co_return !st->Stopping;
}

// ---- PeriodicTask ----

PeriodicTask::PeriodicTask(PeriodicOptions opt, std::function<void()> fn) : opt_(std::move(opt)), fn_(std::move(fn)) {}

void PeriodicTask::Start() {
  task_.Start([this]() -> asio::awaitable<void> { co_await loop(); });
}

asio::awaitable<void> PeriodicTask::loop() {
  using Steady = std::chrono::steady_clock;
  asio::thread_pool& pool = opt_.Pool ? *opt_.Pool : Runtime::Instance().BlockingPool();
  const Steady::time_point first = Steady::now() + opt_.First;
  Steady::time_point next = first;
  for (int64_t k = 1;; ++k) {
    if (!co_await task_.SleepUntil(next)) co_return;
    const std::function<void()>* fn = &fn_;
    co_await blocking(pool, [fn] { (*fn)(); });
    if (task_.Stopping()) co_return;
    const auto every = opt_.Interval ? opt_.Interval() : opt_.Every;
    if (opt_.FixedRate) {
      next = first + every * k;
      const auto t = Steady::now();
      while (next <= t) next = first + every * ++k;
    } else {
      next = Steady::now() + every;
    }
  }
}

}  // namespace tavlo
