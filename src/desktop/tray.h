// The notification-area icon (StatusNotifierItem, through libayatana-appindicator3) and its menu:
// the status line, "Paneli aç", the update item (hidden until an update is known) and "Çıkış".
// It lives on the desktop loop (desktop_loop.h) and refreshes itself from the hub.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "desktop/desktop_module.h"

namespace tavlo {

struct TrayOptions {
  std::chrono::milliseconds RefreshEvery{5000};
  // How long to wait for the notification-area host to answer.
  std::chrono::milliseconds HostTimeout{2000};
  std::string IconDir;  // where the icon pictures are written; "" = the hub's DataDir()/"icons"
  // "Çıkış"; default: end the process with exit code 0.
  std::function<void()> Quit;
};

// Creates the icon on the desktop loop's thread (call it there, after startDesktopLoop). False
// when no notification-area host answers on the session bus yet: the bus is then watched, and
// the icon comes up (with a line in the hub's log) when a host appears. The hub must outlive the
// loop.
bool startTray(DesktopHub& hub, TrayOptions opt = {});

}  // namespace tavlo
