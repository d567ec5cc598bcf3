#include "support/phone_app.h"

#include <cstdlib>
#include <sstream>

namespace tavlo::test {

PhoneApp::PhoneApp(const TestAccount& account, const std::string& email, const std::string& password) {
  const char* node = std::getenv("TAVLO_NODE");
  proc_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{node && *node ? node : "node", sourcePath("tools/phone_app.mjs"), "--auth", account.Auth.HostPort(),
                               "--firestore", account.Docs.DirectHostPort(), "--project", account.Docs.Project(),
                               "--api-key", AuthEmulator::kApiKey, "--email", email},
      std::map<std::string, std::string>{{"PHONE_APP_PASSWORD", password}}, "", true);
}

std::vector<Record> PhoneApp::Lines() const {
  std::vector<Record> out;
  std::istringstream in(Output());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("{")) continue;  // the SDK's own warnings
    Record r = Record::parse(line, nullptr, false);
    if (r.is_object() && r.contains("kind")) out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> PhoneApp::of(const std::string& kind) const {
  std::vector<Record> out;
  for (auto& r : Lines()) {
    if (r["kind"] == kind) out.push_back(std::move(r));
  }
  return out;
}

bool PhoneApp::Ready(std::chrono::milliseconds timeout) {
  return waitUntil([&] { return !of("ready").empty() || !proc_->Running(); }, timeout) && !of("ready").empty();
}

std::string PhoneApp::Uid() const {
  auto r = of("ready");
  return r.empty() ? "" : r[0].value("uid", "");
}

std::vector<Record> PhoneApp::Events() const {
  std::vector<Record> out;
  for (auto& r : of("event")) {
    if (r["change"] == "added") out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> PhoneApp::EventChanges() const {
  std::vector<Record> out;
  for (auto& r : of("event")) {
    if (r["change"] != "added") out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> PhoneApp::LiveJobs(const std::string& printerID) const {
  std::vector<Record> out;
  for (auto& r : of("liveJob")) {
    if (r["id"] == printerID && r["change"] != "removed") out.push_back(r["data"]);
  }
  return out;
}

Record PhoneApp::LiveJob(const std::string& printerID) const {
  auto all = LiveJobs(printerID);
  return all.empty() ? Record::object() : all.back();
}

std::vector<Record> PhoneApp::Errors() const { return of("error"); }

std::string PhoneApp::Command(const std::string& action, const std::string& printerID,
                              std::chrono::milliseconds timeout) {
  size_t before = of("command").size();
  if (!proc_->Write(action + " " + printerID + "\n")) return "";
  std::string id;
  waitUntil(
      [&] {
        auto c = of("command");
        for (size_t i = before; i < c.size(); ++i) {
          if (c[i]["action"] == action && c[i]["printerId"] == printerID) id = c[i].value("id", "");
        }
        return !id.empty() || !proc_->Running();
      },
      timeout);
  return id;
}

std::optional<Record> PhoneApp::CommandResult(const std::string& id) const {
  for (auto& r : of("commandResult")) {
    if (r["id"] == id) return r;
  }
  return std::nullopt;
}

}  // namespace tavlo::test
