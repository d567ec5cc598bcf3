// The broker the shared connection runs (bambu_share.h): a child process whose standard input is
// a pipe of ours and whose standard error goes to a log file. Closing the pipe tells it that the
// hub is gone (its plugin then ends it), so it never outlives the hub for long, however the hub
// ends. Linux: broker_process_linux.cpp; the Windows edition has no broker (Debian builds
// mosquitto for Linux only): there Start says so.
//
// Thread-safety: one owner at a time (the share's keeper).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo {

class BrokerProcess {
 public:
  static Result<std::unique_ptr<BrokerProcess>> Start(const std::vector<std::string>& argv, const std::string& logPath);
  // Why no broker can run in this edition ("" when one can).
  static std::string Unavailable();
  ~BrokerProcess();  // Stop
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  // Still running (reaps it once it has ended).
  bool Alive();
  // Writes to its standard input; false when it is gone.
  bool Write(std::string_view text);
  // Closes its input, asks it to end, and ends it outright when it has not within `grace`.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

  // A file that sits beside the program (or in the library folder of its installation, or
  // beside the build's program for its tests), "" when there is none.
  static std::string BesideProgram(const std::string& file);
  // The current user's name, for the broker's "user" setting ("" when unknown).
  static std::string UserName();

 private:
  BrokerProcess() = default;
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace tavlo
