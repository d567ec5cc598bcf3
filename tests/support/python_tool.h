// Test peers written in Python (tools/*.py): run with Debian's /usr/bin/python3, since a pyenv
// python3 can hide Debian's modules (paho-mqtt, gi, websockets), and ended with the test.
//
//   auto peer = startPythonTool("bambu_sim.py", {"--host", ip, ...});
//
//   FakeHttpService manifest("fake_update.py", "127.0.0.47");  // host and a free port as arguments
//   manifest.Post("/_control", Record{{"status", 200}, {"body", "..."}});
//   std::string url = manifest.URL("/downloads/hub-version.json");
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "support/test_support.h"

namespace tavlo::test {

// Starts tools/<tool> with `args`.
std::unique_ptr<ChildProcess> startPythonTool(const std::string& tool, const std::vector<std::string>& args,
                                              std::map<std::string, std::string> env = {});

// A fake HTTP service of tools/ that takes its host and port as its two arguments and is steered
// through paths of its own ("/_control", "/_requests", "/_hits"). Listens on a free port of
// `host` once constructed (check Ready()).
class FakeHttpService {
 public:
  FakeHttpService(const std::string& tool, std::string host);
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  std::string Output() const { return proc_->Output(); }
  // "http://host:port" + path
  std::string URL(const std::string& path) const;
  // POSTs `body` as JSON; true on any HTTP answer.
  bool Post(const std::string& path, const Record& body);
  // The body of a GET, or nullopt when nothing answered.
  std::optional<std::string> Get(const std::string& path);

 private:
  std::string host_;
  int port_;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

}  // namespace tavlo::test
