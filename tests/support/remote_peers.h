// The hub as the remote side sees it, for tests of the relay and the account requests: a
// RelayBackend over a real account client and a table of monitors, and a monitor whose camera and
// commands the test sets. Header-only; the test links tavlo_remote.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/casefold.h"
#include "cloud/firebase.h"
#include "remote/relay.h"
#include "remote/relay_backend.h"

namespace tavlo::test {

// A monitor standing in for a printer whose camera and command answers the test sets.
class StubMonitor : public Monitor, public VideoSource {
 public:
  explicit StubMonitor(std::string id) : id_(std::move(id)) {}

  Result<> Command(const std::string& action) override {
    if (Gate.valid()) Gate.wait();
    std::lock_guard lk(mu_);
    Commands.push_back(action);
    if (!CommandError.empty()) return fail(CommandError);
    return {};
  }
  PrinterInfo Printer() override { return PrinterInfo{.ID = id_, .Name = "Stub " + id_}; }
  void SetPrinter(const PrinterInfo&) override {}
  Result<std::string> Snapshot() override {
    std::lock_guard lk(mu_);
    ++Snapshots;
    if (!SnapshotError.empty()) return fail(SnapshotError);
    return Jpeg;
  }
  void Start() override {}
  void Stop() override {}
  Record Summary() override { return Record::object(); }
  bool PreferVideo() override { return Prefer; }
  Result<std::string> VideoKeyframe() override {
    std::lock_guard lk(mu_);
    if (!KeyframeError.empty()) return fail(KeyframeError);
    return Keyframe;
  }
  std::vector<std::string> TakenCommands() {
    std::lock_guard lk(mu_);
    return Commands;
  }

  // Set before the monitor is in use.
  std::string Jpeg, SnapshotError, Keyframe, KeyframeError, CommandError;
  bool Prefer = false;
  int Snapshots = 0;
  std::shared_future<void> Gate;  // when set, commands wait for it (a printer slow to answer)
  std::vector<std::string> Commands;

 private:
  std::mutex mu_;
  std::string id_;
};

// A monitor without a video stream.
class StillMonitor : public Monitor {
 public:
  explicit StillMonitor(std::string jpeg, std::string error = "") : jpeg_(std::move(jpeg)), error_(std::move(error)) {}
  Result<> Command(const std::string&) override { return {}; }
  PrinterInfo Printer() override { return PrinterInfo{.ID = "still"}; }
  void SetPrinter(const PrinterInfo&) override {}
  Result<std::string> Snapshot() override {
    if (!error_.empty()) return fail(error_);
    return jpeg_;
  }
  void Start() override {}
  void Stop() override {}
  Record Summary() override { return Record::object(); }

 private:
  std::string jpeg_, error_;
};

class TestHub : public RelayBackend {
 public:
  TestHub() { Fb.ApplyForTest("tok-relay-1", "", 3600, "u1"); }

  bool DevMode() override { return Dev.load(); }
  Firebase& Account() override { return Fb; }
  SettingsData CurrentSettings() override {
    std::lock_guard lk(mu_);
    return settings_;
  }
  std::vector<std::string> WatchedIDs() override {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, m] : monitors_) ids.push_back(id);
    return ids;
  }
  std::shared_ptr<Monitor> MonitorFor(const std::string& printerID) override {
    std::lock_guard lk(mu_);
    for (const auto& [id, m] : monitors_) {
      if (equalFold(id, printerID)) return m;
    }
    return nullptr;
  }
  void ReloadPrinters() override {
    ++Reloads;
    if (ReloadGate.valid()) ReloadGate.wait();
    if (Relay* r = RelayToBeat.load()) r->SendBeat();
  }

  void Add(const std::string& id, std::shared_ptr<Monitor> m) {
    std::lock_guard lk(mu_);
    monitors_[id] = std::move(m);
  }
  void Switches(bool control, bool camera) {
    std::lock_guard lk(mu_);
    settings_.DisableRemoteControl = !control;
    settings_.DisableRemoteCamera = !camera;
  }

  Firebase Fb;
  std::atomic<bool> Dev{false};
  std::atomic<int> Reloads{0};
  std::atomic<Relay*> RelayToBeat{nullptr};
  std::shared_future<void> ReloadGate;  // when set, reloads wait for it (a slow account)

 private:
  std::mutex mu_;
  SettingsData settings_{.DeviceId = "hub-dev-1"};
  std::map<std::string, std::shared_ptr<Monitor>> monitors_;
};

}  // namespace tavlo::test
