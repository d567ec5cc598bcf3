/*
 * Runs the Python document database as a child process and talks to it over HTTP. Inspection and
 * faults use its /_fake paths, while Put() writes to the ordinary document URL; all of them pass
 * through control(), which throws when the process cannot be reached. The constructor does not
 * report a failed start: ready_ keeps the outcome and Use() turns it into an assertion. Use()
 * exports the environment only on success and must run before the code under test reads it.
 */
#include "support/fake_firestore.h"

#include <stdexcept>

#include "base/http_client.h"
#include "support/python_tool.h"

namespace tavlo::test {

FakeFirestore::FakeFirestore(std::string project, std::string host)
    : project_(std::move(project)), host_(std::move(host)) {
  port_ = freePort(host_);
  proc_ = startPythonTool("fake_firestore.py",
                          {"--host", host_, "--port", std::to_string(port_), "--project", project_});
  ready_ = waitForPort(host_, port_, std::chrono::seconds(20));
}

FakeFirestore::~FakeFirestore() {
  // The variables go first, so they do not point at a stopped process.
  env_.clear();
  proc_.reset();
}

std::string FakeFirestore::DocumentsBase() const {
  return "http://" + HostPort() + "/v1/projects/" + project_ + "/databases/(default)/documents";
}

void FakeFirestore::ExportEnv() {
  env_.push_back(std::make_unique<ScopedEnv>("FIRESTORE_EMULATOR_HOST", HostPort()));
  env_.push_back(std::make_unique<ScopedEnv>("TAVLO_FIREBASE_PROJECT_ID", project_));
}

testing::AssertionResult FakeFirestore::Use() {
  if (!ready_) return testing::AssertionFailure() << "the fake document database did not start:\n" << Output();
  ExportEnv();
  return testing::AssertionSuccess();
}

std::string FakeFirestore::Output() const { return proc_ ? proc_->Output() : std::string(); }

nlohmann::json FakeFirestore::control(const std::string& method, const std::string& path, const std::string& body) const {
  HttpRequest req;
  req.Method = method;
  req.URL = "http://" + HostPort() + path;
  req.Body = body;
  req.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer test-control"}};
  req.MaxBody = 64 << 20;
  auto resp = httpDo(req);
  if (!resp) throw std::runtime_error("fake firestore unreachable: " + resp.error().Message);
  // Parsing does not throw: a body that is not JSON gives a discarded value. The HTTP status is
  // not looked at.
  return nlohmann::json::parse(resp->Body, nullptr, false);
}

nlohmann::json FakeFirestore::Requests() const { return control("GET", "/_fake/requests"); }

nlohmann::json FakeFirestore::Documents(const std::string& prefix) const {
  return control("GET", "/_fake/docs?prefix=" + urlEscape(prefix));
}

nlohmann::json FakeFirestore::Fields(const std::string& path) const {
  auto all = Documents(path);
  // Documents() matches by prefix, so asking for "cmdA" could also bring "cmdAB"; only the exact
  // path counts.
  auto it = all.find(path);
  if (it == all.end()) return nullptr;
  return (*it)["fields"];
}

void FakeFirestore::Put(const std::string& path, const nlohmann::json& typedFields) {
  std::string url = "/v1/projects/" + project_ + "/databases/(default)/documents";
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // Escapes each segment on its own, so the slashes between them stay separators: "users/u1"
    // adds "/users" and then "/u1".
    url += "/" + urlEscape(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  control("PATCH", url, nlohmann::json{{"fields", typedFields}}.dump());
}

void FakeFirestore::Reset() { control("POST", "/_fake/reset"); }

void FakeFirestore::Fault(int status, int count, double delaySeconds, const std::string& match) {
  control("POST", "/_fake/fault",
          nlohmann::json{{"status", status}, {"count", count}, {"delay", delaySeconds}, {"match", match}}.dump());
}

void FakeFirestore::CannedAnswer(int status, const std::string& body, int count, const std::string& match) {
  // Shares the fault endpoint with Fault(); the added "body" member replaces the error body.
  control("POST", "/_fake/fault",
          nlohmann::json{{"status", status}, {"count", count}, {"delay", 0}, {"match", match}, {"body", body}}.dump());
}

}  // namespace tavlo::test
