#include "base/runtime.h"

namespace tavlo {

Runtime::Runtime(int ioThreads, int blockingThreads)
    : work_(asio::make_work_guard(io_)), blocking_(static_cast<size_t>(blockingThreads)) {
  for (int i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::instance() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace tavlo
