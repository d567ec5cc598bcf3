// The hub's executors: one io_context run by a small pool of threads carries every socket and
// coroutine; blocking calls (libcurl, file I/O, libzip) go to a separate pool through blocking().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavlo {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(int ioThreads = 2, int blockingThreads = 8);
  ~Runtime();  // stops the io_context and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blockingPool() { return blocking_; }

  // The process-wide runtime, made on first use.
  static Runtime& instance();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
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
  return blocking(Runtime::instance().blockingPool(), std::move(fn));
}

}  // namespace tavlo
