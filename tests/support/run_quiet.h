// Runs a short command (openssl, mosquitto_passwd ...) for a test peer's set-up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavlo::test {

// True when the command exited with 0 within 30 s.
inline bool runQuiet(std::vector<std::string> argv) {
  ChildProcess p(std::move(argv));
  auto rc = p.Wait(std::chrono::seconds(30));
  return rc && *rc == 0;
}

}  // namespace tavlo::test
