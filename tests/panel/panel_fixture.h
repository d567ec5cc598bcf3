// Shared by the panel tests: a backend with canned answers that records what it was asked, and
// settings for a server on a chosen loopback address.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "base/record.h"
#include "panel/web.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace tavlo::test {

class CannedBackend : public PanelBackend {
 public:
  explicit CannedBackend(std::shared_ptr<Settings> s) : settings_(std::move(s)) {}
  Settings& GetSettings() override { return *settings_; }
  Record Status() override {
    std::lock_guard lk(Mu);
    return StatusAnswer;
  }
  bool SignedIn() override { return SignedInAnswer.load(); }
  Result<> SignIn(const std::string& email, const std::string& password) override {
    std::lock_guard lk(Mu);
    SignIns.push_back(email + "/" + password);
    return SignInResult;
  }
  void SignOut() override { ++SignOuts; }
  void ReloadPrinters() override { ++Reloads; }
  void SharingChanged() override { ++SharingChanges; }
  Record PairStart() override {
    ++PairStarts;
    std::lock_guard lk(Mu);
    return PairAnswer;
  }
  Record PairStatus() override {
    std::lock_guard lk(Mu);
    return PairAnswer;
  }
  std::optional<std::string> UpdateURL() override {
    std::lock_guard lk(Mu);
    return UpdateAnswer;
  }
  std::string AccountProblem() override {
    std::lock_guard lk(Mu);
    return AccountProblemAnswer;
  }
  std::vector<std::string> SignInsSeen() {
    std::lock_guard lk(Mu);
    return SignIns;
  }
  // Changes the answers while the server may be reading them.
  template <class F>
  void Set(F&& change) {
    std::lock_guard lk(Mu);
    change(*this);
  }

  std::mutex Mu;
  // What the backend answers.
  Record StatusAnswer = Record{{"version", "0.9.7"}, {"signedIn", true}, {"printers", Record::array()}};
  Record PairAnswer = Record{{"state", ""}};
  Result<> SignInResult;
  std::optional<std::string> UpdateAnswer;
  std::string AccountProblemAnswer;
  std::vector<std::string> SignIns;
  std::atomic<bool> SignedInAnswer{false};
  std::atomic<int> SignOuts{0}, Reloads{0}, PairStarts{0}, SharingChanges{0};

 private:
  std::shared_ptr<Settings> settings_;
};

inline std::shared_ptr<Settings> makeSettings(const TempDir& dir, const std::string& host, int port,
                                              const std::string& setupCode = "") {
  SettingsData d;
  d.DeviceId = "dev-test";
  d.Language = "tr";
  d.PanelHost = host;
  d.PanelPort = port;
  d.SetupCode = setupCode;
  d.PollActiveSeconds = 2;
  d.PollIdleSeconds = 10;
  return std::make_shared<Settings>(d, dir / "settings.json");
}

}  // namespace tavlo::test
