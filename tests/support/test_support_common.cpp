// The test helpers that are the same on every platform.
#include <thread>

#include "support/test_support.h"

namespace tavlo::test {

std::string sourcePath(const std::string& rel) { return std::string(TAVLO_SOURCE_DIR) + "/" + rel; }

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace tavlo::test
