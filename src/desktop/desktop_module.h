// The desktop module: the tray icon and the panel window together with the toolkits they need
// (GTK, WebKitGTK, AppIndicator), built as a library of its own that the program loads at run
// time only when a desktop asks for it. A service, a command (-h, analyze, setup-code) and a box
// without a desktop never load those libraries, and the service package does not ship them.
//
// Both sides are built from this tree by the same compiler, so the contract is plain C++: the
// program hands the module a DesktopHub and gets back a DesktopModule. Any change to either class
// raises kDesktopModuleVersion; a module of another version is not used.
#pragma once

#include <string>

#include "desktop/tray_status.h"

namespace tavlo {

inline constexpr int kDesktopModuleVersion = 1;

// The name of the module's one exported function:
//   extern "C" DesktopModule* tavloDesktopModule(int version, DesktopHub* hub);
// It returns nullptr when `version` is not the module's own. The hub must outlive the module.
inline constexpr const char* kDesktopModuleEntry = "tavloDesktopModule";

// The hub as the desktop face sees it; the program's adapter reads the Supervisor. Every call may
// come from the desktop loop's thread, so none may block for long.
class DesktopHub {
 public:
  virtual ~DesktopHub() = default;
  virtual HubState State() = 0;
  virtual std::string PanelURL() = 0;
  // One line into the hub's log.
  virtual void Log(const std::string& line) = 0;
  // Opens url in the browser away from the calling thread; returns at once.
  virtual void OpenBrowser(const std::string& url) = 0;
  // The data folder: the panel window's browser data and the tray's pictures go below it.
  virtual std::string DataDir() = 0;
};

// What the module offers. The desktop loop runs on the thread that called StartLoop (the
// process's main thread); the others may be called from any thread unless they say otherwise.
class DesktopModule {
 public:
  // Initialises the toolkit on the calling thread; false when there is no display.
  virtual bool StartLoop() = 0;
  // Puts the icon up (on the loop's thread, after StartLoop); false, and nothing made, when no
  // notification-area host answers.
  virtual bool StartTray() = 0;
  // Shows the panel at url in its window (raised when it exists); falls back to the browser, with
  // a log line, when no window can be made.
  virtual void ShowPanel(const std::string& url) = 0;
  // Runs the loop on StartLoop's thread until QuitLoop.
  virtual void RunLoop() = 0;
  virtual void QuitLoop() = 0;

 protected:
  ~DesktopModule() = default;  // lives as long as the process
};

}  // namespace tavlo
