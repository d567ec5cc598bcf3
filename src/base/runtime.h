// The hub's executors and its one task model.
//
// One io_context, run by a small pool of threads, carries every socket, timer and coroutine; a
// second one, run by a single thread, carries the printers' long-lived report sessions, so a
// farm's steady stream of reports costs no hand-over between threads.
// Blocking calls (libcurl, file I/O, libzip) never run there: they go to the blocking pool through
// blocking(); the cameras' blocking steps (starting and stopping pipelines, signalling, still
// images) go to pools of their own, so that watched cameras never hold up the account. (Job files
// over FTPS have workers of their own, one download per printer: devices/jobfiles/job_downloads.h.)
// Background work is one of:
//   - a PeriodicTask: a timer on the io_context that runs a function on a pool (heartbeats,
//     refreshes, checks);
//   - a Task: a coroutine on its own strand whose pauses end at Stop() (queue consumers);
//   - offload(): one piece of work on a pool that its owner never waits for; it sees a
//     std::stop_token and holds only weak references to its owner.
// Every task stops promptly: Stop() never waits; destroying a task stops it and waits for the
// run in progress, so a task may use its owner's `this`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavlo {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(int ioThreads = 2, int blockingThreads = 8, int cameraThreads = 4, int pictureThreads = 4);
  ~Runtime();  // stops the io_context and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& Io() { return io_; }
  // The printers' report sessions: one thread, so nothing on it may block.
  asio::io_context& SessionIo() { return session_; }
  // Short blocking calls: the account, files, the browser.
  asio::thread_pool& BlockingPool() { return blocking_; }
  // The cameras' blocking steps, each bounded by its own time limit; never a wait for a picture.
  asio::thread_pool& CameraPool() { return camera_; }
  // A monitor's picture calls (a still image over HTTP may take seconds from a slow camera): kept
  // apart from CameraPool so that slow cameras never hold up other cameras' streams.
  asio::thread_pool& PicturePool() { return picture_; }

  // The process-wide runtime, made on first use.
  static Runtime& Instance();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::io_context session_{1};
  asio::executor_work_guard<asio::io_context::executor_type> sessionWork_;
  std::thread sessionThread_;
  asio::thread_pool blocking_;
  asio::thread_pool camera_;
  asio::thread_pool picture_;
  std::vector<std::thread> threads_;
};

// Runs fn() on `pool` and resumes the calling coroutine with its result.
// No temporaries with destructors inside the co_await expression: GCC 12 may destroy such a
// temporary twice.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto task = [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); };
  auto op = asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
  co_return co_await std::move(op);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  return blocking(Runtime::Instance().BlockingPool(), std::move(fn));
}

// Runs fn(stop) on `pool`, unless `stop` is requested before it starts. Its owner never waits
// for it: fn checks `stop` before it acts on what it got, and reaches its owner only through a
// weak reference.
template <class F>
void offload(asio::thread_pool& pool, std::stop_token stop, F fn) {
  asio::post(pool, [stop = std::move(stop), fn = std::move(fn)]() mutable {
    if (!stop.stop_requested()) fn(stop);
  });
}

// Runs fn on the blocking pool once `delay` has passed. For one-shot process actions (opening
// the browser, ending the process) that nothing needs to cancel.
void runAfter(std::chrono::milliseconds delay, std::function<void()> fn);

// A coroutine on the io_context, on a strand of its own, that its owner can stop and wait for.
//
//   Task t;
//   t.Start([this]() -> asio::awaitable<void> {
//     while (co_await t.Sleep(1s)) { ... }   // false once Stop() was called
//   });
//
// Thread-safety: Stop, Wake, Stopping and Join may be called from any thread; Sleep, SleepUntil
// and WaitWake only from inside the body.
class Task {
 public:
  using Body = std::function<asio::awaitable<void>()>;

  explicit Task(asio::io_context& io = Runtime::Instance().Io());
  // Stop(), then Join().
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs `body` once; call once.
  void Start(Body body);
  // Returns at once. A pause in progress ends now, later ones end at once: the body should
  // return when a pause says so. A blocking call the body is making is not interrupted.
  void Stop();
  bool Stopping() const;
  // Waits until the body has returned (at once when it never started). Never from the body.
  void Join();
  // Ends a WaitWake in progress, or lets the next one return at once.
  void Wake();

  // Pauses; false when the task is stopping (then the body should return).
  asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d);
  asio::awaitable<bool> SleepUntil(std::chrono::steady_clock::time_point t);
  // Pauses until Wake() or Stop(); false when stopping. May return true without a new Wake:
  // check the condition again.
  asio::awaitable<bool> WaitWake();
  // WaitWake that also ends at `deadline`.
  asio::awaitable<bool> WaitWakeUntil(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// When a PeriodicTask runs. The first run comes `First` after Start; the next ones `Every` apart
// (or what `Interval` says, asked after each run, so a caller can back off).
struct PeriodicOptions {
  std::chrono::milliseconds First{0};
  std::chrono::milliseconds Every{0};
  std::function<std::chrono::milliseconds()> Interval;  // overrides Every when set
  // Runs at First + k * Every from Start; a run that comes late is not made up. Otherwise the
  // interval counts from the end of each run.
  bool FixedRate = false;
  asio::thread_pool* Pool = nullptr;  // where `fn` runs; nullptr: the blocking pool
};

// A function run again and again on a pool, timed on the io_context.
class PeriodicTask {
 public:
  PeriodicTask(PeriodicOptions opt, std::function<void()> fn);
  // Stops, and waits for a run in progress.
  ~PeriodicTask() = default;
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void Start();
  // Returns at once; no run starts after it (a run in progress finishes).
  void Stop() { task_.Stop(); }

 private:
  asio::awaitable<void> loop();

  const PeriodicOptions opt_;
  const std::function<void()> fn_;
  Task task_;  // last: stopped and joined before the fields above go
};

}  // namespace tavlo
