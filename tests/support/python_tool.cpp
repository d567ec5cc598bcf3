/*
 * Starts the Python tools as child processes and wraps those that speak HTTP in a small client,
 * whose Post() and Get() build their address with URL().
 */
#include "support/python_tool.h"

#include "base/http_client.h"

namespace tavlo::test {

std::unique_ptr<ChildProcess> startPythonTool(const std::string& tool, const std::vector<std::string>& args,
                                              std::map<std::string, std::string> env) {
  std::vector<std::string> argv = {"/usr/bin/python3", sourcePath("tools/" + tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(std::move(argv), std::move(env));
}

// The initializers depend on the order in which the members are declared: host_ is used to find
// port_, and both are passed to the tool. Reordering the fields would hand over unset values. A
// tool that does not listen within 10 seconds leaves Ready() false.
FakeHttpService::FakeHttpService(const std::string& tool, std::string host)
    : host_(std::move(host)), port_(freePort(host_)), proc_(startPythonTool(tool, {host_, std::to_string(port_)})) {
  ready_ = waitForPort(host_, port_, std::chrono::seconds(10));
}

std::string FakeHttpService::URL(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

bool FakeHttpService::Post(const std::string& path, const Record& body) {
  HttpRequest r;
  r.Method = "POST";
  r.URL = URL(path);
  r.Body = body.dump();
  r.Headers = {{"Content-Type", "application/json"}};
  return httpDo(r).has_value();
}

std::optional<std::string> FakeHttpService::Get(const std::string& path) {
  HttpRequest r;
  r.URL = URL(path);
  auto a = httpDo(r);
  if (!a) return std::nullopt;
  return a->Body;
}

}  // namespace tavlo::test
