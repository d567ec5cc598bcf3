// The session thread pauses briefly while busy, to take a farm's reports in batches (see
// runtime.cpp). Work handed to it from another thread that someone waits for (a command, a stop)
// must end that pause at once: hand it over with postToSessionThread.
#pragma once

#include <boost/asio/post.hpp>
#include <utility>

namespace tavlo {

void wakeSessionThread();

// Posts fn to an executor of the session thread (its io_context's, or a strand on it); from any
// other thread it also ends the pause.
template <class Executor, class F>
void postToSessionThread(const Executor& ex, F&& fn) {
  boost::asio::post(ex, std::forward<F>(fn));
  if (!ex.running_in_this_thread()) wakeSessionThread();
}

}  // namespace tavlo
