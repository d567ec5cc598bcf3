// Runs a short command (openssl, mosquitto_passwd ...) for a test peer's set-up.
#pragma once

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavlo::test {

// True when the command exited with 0 within 30 s. Otherwise what it printed goes to stderr, so
// the test's log shows why.
inline bool runQuiet(std::vector<std::string> argv) {
  std::string name = argv.empty() ? "" : argv[0];
  ChildProcess p(std::move(argv));
  auto rc = p.Wait(std::chrono::seconds(30));
  if (rc && *rc == 0) return true;
  std::cerr << name << (rc ? " ended with " + std::to_string(*rc) : " did not end in 30 s") << ":\n"
            << p.Output() << "\n";
  return false;
}

}  // namespace tavlo::test
