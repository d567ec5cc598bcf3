// The hub's centre: owns the account client, the event hub, the relay, the pairing state and the
// update checker; keeps one monitor per watched printer (keyed by PrinterInfo::Key()); builds the
// status record the panel shows; starts the background tasks.
//
// Thread-safety: every public operation may be called from any task. mu_ guards the monitor table
// and the account generation; it is held across the monitors' Start/Stop/SetPrinter/Summary
// (which return promptly) and never across a network call. Lock order: mu_, then a monitor's own
// lock, then the event hub's. The heartbeat and the printer-list refresh are periodic tasks
// (base/runtime.h) on the blocking pool.
//
// Accounts: every sign-in, sign-out and pairing starts a new account generation. A printer list
// read for one generation is installed only while it still holds, and the event hub is told
// whose printers the monitors watch, so nothing of one account's printers reaches another's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "base/error.h"
#include "base/mutex.h"
#include "core/job_memory.h"
#include "core/printer.h"
#include "base/record.h"
#include "base/runtime.h"
#include "remote/relay.h"
#include "remote/remote_requests.h"

namespace tavlo {

class Firebase;
class EventHub;
class Pairing;
class UpdateChecker;
class RelayAdapter;
class EventSink;
class BambuShare;

// Makes the monitor for a printer record; the program's default makes the real monitors.
using MonitorFactory = std::function<std::shared_ptr<Monitor>(const PrinterInfo&, EventSink*, const SettingsData&)>;

struct SupervisorOptions {
  std::chrono::milliseconds HeartbeatFirst{5000};
  std::chrono::milliseconds HeartbeatEvery{180000};
  std::chrono::milliseconds RefreshEvery{30 * 60 * 1000};
  // After a failed read of the printer list (or a sign-in that could not be resumed because the
  // account was unreachable), tried again this soon, doubling up to RetryMax.
  std::chrono::milliseconds RetryFirst{30000};
  std::chrono::milliseconds RetryMax{300000};
  std::chrono::milliseconds EventRetryBase{5000};
  RelayOptions Relay;             // the relay session's timings
  RemoteRequestsOptions Remote;  // the account request loop's timings
  std::string SeenPath;         // "" = dataDir()/seen_events.json
  std::string JobsPath;         // "" = dataDir()/jobs_under_way.json
  std::string ShareFolder;      // "" = dataDir()/bambu_share (the shared connection's files)
  MonitorFactory MakeMonitor;   // empty = the real monitors
};

class Supervisor {
 public:
  explicit Supervisor(std::shared_ptr<Settings> settings, SupervisorOptions opt = {});
  // The program never destroys it; tests do: background tasks end and monitors stop.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Restores the session (or reads the development list), applies the first printer list, and
  // starts the background tasks. Returns once the first list has been applied.
  void Start();

  Record Status();
  std::pair<int, int> PrinterCounts();  // (total, online)

  // Error::Code == kAuthError marks a failure whose message is meant for the user.
  Result<> SignIn(const std::string& email, const std::string& password);
  Result<> SignInWithCustomToken(const std::string& token);
  void SignOut();
  void ReloadPrinters();

  std::vector<std::string> WatchedIDs();
  std::shared_ptr<Monitor> MonitorFor(const std::string& printerID);
  // Watches exactly these printers, for the account signed in now.
  void Apply(const std::vector<PrinterInfo>& list);
  // Shares the connections of the Bambu Lab printers the settings name (SharedPrinters).
  void ApplySharing();

  // True when the printer list comes from the development file.
  bool DevMode() const { return dev_; }
  Relay& GetRelay() { return *relay_; }
  Settings& GetSettings() { return *settings_; }
  Firebase& Account() { return *fb_; }
  EventHub& Hub() { return *hub_; }
  JobMemory& Jobs() { return *jobs_; }
  Pairing& GetPairing() { return *pair_; }
  UpdateChecker& Updates() { return *update_; }

 private:
  std::shared_ptr<Settings> settings_;
  SupervisorOptions opt_;
  std::unique_ptr<JobMemory> jobs_;  // before the monitors, which use it
  std::unique_ptr<BambuShare> share_;  // likewise
  std::unique_ptr<Firebase> fb_;
  std::unique_ptr<EventHub> hub_;
  std::unique_ptr<RelayAdapter> relayAdapter_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<UpdateChecker> update_;
  std::unique_ptr<Pairing> pair_;

  void heartbeat(const std::string& hostName);
  void refresh();
  std::chrono::milliseconds nextRefresh();
  // Reads the list; true when it was read (and installed, unless the account changed meanwhile).
  bool reload();
  // The account changes: work begun for the old one installs nothing.
  void newAccountGeneration();
  void applyLocked(const std::vector<PrinterInfo>& list, const std::string& uid) REQUIRES(mu_);

  Mutex mu_;
  std::map<std::string, std::shared_ptr<Monitor>> monitors_ GUARDED_BY(mu_);
  uint64_t accountGen_ GUARDED_BY(mu_) = 0;
  // Whether the last read of the list worked, and the sign-in is waiting for the account to
  // answer; the refresh task's timing follows them.
  std::atomic<bool> listRead_{false};
  std::atomic<bool> restorePending_{false};
  std::atomic<int> failures_{0};
  std::atomic<bool> dev_{false};  // set once in Start, before any task runs

  // Made by Start; destroyed first, so no run uses what goes after them.
  std::unique_ptr<PeriodicTask> heartbeatTask_;
  std::unique_ptr<PeriodicTask> refreshTask_;
  std::unique_ptr<RemoteRequests> remote_;
};

}  // namespace tavlo
