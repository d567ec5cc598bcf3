// The program's desktop face: the Supervisor as the desktop module sees it, and the module itself,
// loaded only when a desktop is there and something needs it: the tray at start-up, or later the
// first panel window. Without a desktop, or without the module or its libraries, the hub runs
// without a tray and the panel opens in the browser.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/runtime.h"
#include "desktop/desktop_module.h"

namespace tavlo {

class Supervisor;

// State() is asked on the desktop loop's thread, which must never wait for the Supervisor or a
// monitor (a monitor being stopped holds its lock for as long as its session takes to end): it
// reads a copy that a task of its own refreshes on the blocking pool.
class SupervisorDesktop : public DesktopHub {
 public:
  explicit SupervisorDesktop(Supervisor& s, std::chrono::milliseconds refreshEvery = std::chrono::seconds(2));
  // Starts keeping the status copy (a hub whose desktop never reads it keeps none); the first
  // State() starts it too.
  void Start();
  HubState State() override;
  std::string PanelURL() override;
  void Log(const std::string& line) override;
  void OpenBrowser(const std::string& url) override;
  std::string DataDir() override;

 private:
  void refresh();

  Supervisor& sup_;
  Mutex mu_;
  HubState state_ GUARDED_BY(mu_);
  std::once_flag started_;
  PeriodicTask refresher_;  // last: stopped before the fields above go
};

// One per process (the module's loop, tray and window are process-wide); lives as long as it.
// The desktop loop runs on the thread that calls StartTray and Run: the main thread.
class DesktopFace {
 public:
  // `desktop`: whether the session has a display (desktopSession()). Becomes the process's face,
  // which showPanel uses.
  DesktopFace(DesktopHub& hub, bool desktop);
  DesktopFace(const DesktopFace&) = delete;
  DesktopFace& operator=(const DesktopFace&) = delete;

  // Main thread, before Run: loads the module and puts the icon up. False when there is no
  // desktop, no module or no notification-area host.
  bool StartTray();
  // Any thread: the panel window, or the browser when no window can be made. A window asked for
  // before the module is loaded makes Run load it.
  void ShowPanel(const std::string& url);
  // Main thread: runs the desktop loop (at once when the tray started it, else once a window is
  // asked for) until Quit; without one, just waits for Quit.
  void Run();
  // Any thread: makes Run return.
  void Quit();

 private:
  enum class Stage {
    kIdle,    // not loaded; a desktop is there
    kWanted,  // a window was asked for: Run loads the module
    kReady,   // loaded, its loop started
    kFailed,  // no desktop, or the module could not be loaded or started
  };

  // Main thread, without mu_: loads the module and starts its loop; nullptr when that fails.
  DesktopModule* load();
  // Records the outcome of load() and shows the window asked for meanwhile.
  void loaded(DesktopModule* m);
  void browserInstead(const std::string& url);

  DesktopHub& hub_;
  Mutex mu_;
  CondVar cv_;
  Stage stage_ GUARDED_BY(mu_);
  DesktopModule* module_ GUARDED_BY(mu_) = nullptr;
  std::optional<std::string> pending_ GUARDED_BY(mu_);  // the window asked for while loading
  bool quit_ GUARDED_BY(mu_) = false;
};

// The panel, shown by the process's DesktopFace; in the browser when there is none.
void showPanel(const std::string& url);

}  // namespace tavlo
