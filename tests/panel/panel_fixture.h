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
    std::lock_guard lk(mu);
    return statusAnswer;
  }
  bool SignedIn() override { return signedInAnswer.load(); }
  Result<> SignIn(const std::string& email, const std::string& password) override {
    std::lock_guard lk(mu);
    signIns.push_back(email + "/" + password);
    return signInResult;
  }
  void SignOut() override { ++signOuts; }
  void ReloadPrinters() override { ++reloads; }
  Record PairStart() override {
    ++pairStarts;
    std::lock_guard lk(mu);
    return pairAnswer;
  }
  Record PairStatus() override {
    std::lock_guard lk(mu);
    return pairAnswer;
  }
  std::optional<std::string> UpdateURL() override {
    std::lock_guard lk(mu);
    return updateAnswer;
  }

  std::mutex mu;
  // What the backend answers.
  Record statusAnswer = Record{{"version", "0.9.7"}, {"signedIn", true}, {"printers", Record::array()}};
  Record pairAnswer = Record{{"state", ""}};
  Result<> signInResult;
  std::optional<std::string> updateAnswer;
  std::vector<std::string> signIns;
  std::atomic<bool> signedInAnswer{false};
  std::atomic<int> signOuts{0}, reloads{0}, pairStarts{0};

 private:
  std::shared_ptr<Settings> settings_;
};

inline std::shared_ptr<Settings> makeSettings(const TempDir& dir, const std::string& host, int port,
                                              const std::string& setupCode = "") {
  SettingsData d;
  d.deviceId = "dev-test";
  d.language = "tr";
  d.panelHost = host;
  d.panelPort = port;
  d.setupCode = setupCode;
  d.pollActiveSeconds = 2;
  d.pollIdleSeconds = 10;
  return std::make_shared<Settings>(d, dir / "settings.json");
}

}  // namespace tavlo::test
