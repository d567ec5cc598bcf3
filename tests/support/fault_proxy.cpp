#include "support/fault_proxy.h"

#include <stdexcept>

#include "base/http_client.h"
#include "support/python_tool.h"

namespace tavlo::test {

FaultProxy::FaultProxy(std::string host, std::string upstream) : host_(std::move(host)) {
  std::vector<std::string> args = {"--host", host_, "--port", "0"};
  if (!upstream.empty()) args.insert(args.end(), {"--upstream", upstream});
  proc_ = startPythonTool("fault_proxy.py", args);
  // It binds a port of its own choosing and names it, so no other program can take it between.
  const std::string mark = "ready " + host_ + ":";
  waitUntil(
      [&] {
        std::string out = proc_->Output();
        size_t at = out.find(mark);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
          port_ = std::atoi(out.c_str() + at + mark.size());
          return true;
        }
        return !proc_->Running();
      },
      std::chrono::seconds(20));
}

FaultProxy::~FaultProxy() { proc_.reset(); }

std::string FaultProxy::Output() const { return proc_ ? proc_->Output() : std::string(); }

nlohmann::json FaultProxy::control(const std::string& method, const std::string& path, const nlohmann::json& body) const {
  HttpRequest req;
  req.Method = method;
  req.URL = "http://" + HostPort() + "/_proxy/" + path;
  if (!body.is_null()) req.Body = body.dump();
  req.Headers = {{"Content-Type", "application/json"}};
  req.MaxBody = 256 << 20;
  req.Timeout = std::chrono::seconds(60);
  auto resp = httpDo(req);
  if (!resp) throw std::runtime_error("fault proxy unreachable: " + resp.error().Message);
  if (resp->Status != 200) throw std::runtime_error("fault proxy refused " + path + ": " + resp->Body);
  return nlohmann::json::parse(resp->Body, nullptr, false);
}

nlohmann::json FaultProxy::Requests() const { return control("GET", "requests"); }

void FaultProxy::Fault(int status, int count, double delaySeconds, const std::string& match) {
  control("POST", "fault", {{"status", status}, {"count", count}, {"delay", delaySeconds}, {"match", match}});
}

void FaultProxy::CannedAnswer(int status, const std::string& body, int count, const std::string& match) {
  control("POST", "fault", {{"status", status}, {"count", count}, {"match", match}, {"body", body}});
}

void FaultProxy::LoseAnswer(int count, const std::string& match) {
  control("POST", "fault", {{"count", count}, {"match", match}, {"lose", true}});
}

void FaultProxy::SetDown(bool down) { control("POST", "down", {{"down", down}}); }

void FaultProxy::FailShare(double rate, bool writesOnly) {
  control("POST", "fault", {{"rate", rate}, {"writes", writesOnly}, {"status", 503}});
}

void FaultProxy::Reset() { control("POST", "reset"); }

}  // namespace tavlo::test
