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
  // Windows: how often the icon is offered again while the notification area refuses it (at
  // log-on the program may start before Explorer is ready).
  std::chrono::milliseconds AddRetryEvery{2000};
  // Windows: stands in for Shell_NotifyIconW(message, data), so that a test can play a
  // notification area that refuses the icon.
  std::function<bool(unsigned long, void*)> ShellNotifyForTest;
};

// Creates the icon on the desktop loop's thread (call it there, after startDesktopLoop). False
// when no notification-area host answers yet: Linux watches the session bus for one, Windows
// offers the icon again every AddRetryEvery, and the icon comes up (with a line in the hub's
// log) when a host takes it. On Windows the icon is offered again whenever Explorer starts anew
// ("TaskbarCreated"). The hub must outlive the loop.
bool startTray(DesktopHub& hub, TrayOptions opt = {});

}  // namespace tavlo
