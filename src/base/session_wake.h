// The session thread pauses briefly while busy, to take a farm's reports in batches (see
// runtime.cpp). Work handed to it from another thread that someone waits for (a command, a stop)
// must end that pause at once: hand it over with postToSessionThread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace tavlo {

void wakeSessionThread();

// Posts fn to the session thread's executor; from any other thread it also ends the pause.
template <class F>
void postToSessionThread(const boost::asio::io_context::executor_type& ex, F&& fn) {
  boost::asio::post(ex, std::forward<F>(fn));
  if (!ex.running_in_this_thread()) wakeSessionThread();
}

}  // namespace tavlo
