// The notification-area icon on Windows when the area is not ready for it (the program started at
// log-on before Explorer, or Explorer restarted): the window stays, the icon is offered again
// until it is taken, and again whenever Explorer announces a new notification area.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/desktop_loop.h"
#include "desktop/tray.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

class QuietHub : public DesktopHub {
 public:
  HubState State() override { return {}; }
  std::string PanelURL() override { return "http://127.0.0.1:9/"; }
  void Log(const std::string& line) override { Logged.push_back(line); }
  void OpenBrowser(const std::string&) override {}
  std::string DataDir() override { return "."; }
  std::vector<std::string> Logged;
};

// Runs this thread's messages until `done` or the time is up.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// A notification area that refuses the next `Refusals` offers, and holds at most one icon.
struct Area {
  int Refusals = 0;
  bool Holds = false;
  std::vector<unsigned long> Calls;

  bool Notify(unsigned long message) {
    Calls.push_back(message);
    switch (message) {
      case NIM_ADD:
        if (Refusals > 0) {
          --Refusals;
          return false;
        }
        if (Holds) return false;  // as Windows answers for an icon it has already
        return Holds = true;
      case NIM_MODIFY: return Holds;
      case NIM_DELETE: return std::exchange(Holds, false);
      default: return false;
    }
  }
  long Adds() const { return std::count(Calls.begin(), Calls.end(), static_cast<unsigned long>(NIM_ADD)); }
};

TEST(TrayWindows, IconRefusedAtLogOnAndAfterExplorerRestartsIsOfferedAgain) {
  QuietHub hub;
  Area area{.Refusals = 3};
  TrayOptions opt;
  opt.RefreshEvery = 60s;
  opt.AddRetryEvery = 50ms;
  opt.ShellNotifyForTest = [&area](unsigned long message, void*) { return area.Notify(message); };
  ASSERT_TRUE(startDesktopLoop());
  // Wine makes windows only with a display (scripts/windows.sh gives its tests one).
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!probe) GTEST_SKIP() << "no window can be made here (no display)";
  DestroyWindow(probe);

  EXPECT_FALSE(startTray(hub, opt)) << "the area refused the icon";
  HWND wnd = FindWindowW(L"VarnitelTavloTray", nullptr);
  ASSERT_NE(wnd, nullptr) << "the window stays for the next offer";
  ASSERT_TRUE(pumpUntil([&] { return area.Holds; }, 20s)) << area.Adds() << " offers";
  EXPECT_EQ(area.Adds(), 4);
  EXPECT_EQ(hub.Logged, std::vector<std::string>{"Bildirim alanı simgesi gösteriliyor"});
  // Taken: no more offers.
  pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(area.Adds(), 4);

  // Explorer restarts: its new area is empty and refuses the icon once more. Explorer tells
  // every top-level window, and the tray's hears it.
  area.Holds = false;
  area.Refusals = 1;
  UINT created = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(created, 0u);
  PostMessageW(HWND_BROADCAST, created, 0, 0);
  ASSERT_TRUE(pumpUntil([&] { return area.Holds; }, 20s)) << area.Adds() << " offers";
  EXPECT_EQ(area.Adds(), 6);

  // The same message with the icon still in place (the screen's scale changed) keeps it.
  SendMessageW(wnd, created, 0, 0);
  EXPECT_TRUE(area.Holds);
  EXPECT_EQ(area.Calls.back(), static_cast<unsigned long>(NIM_MODIFY));
  pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(area.Adds(), 7) << "no offers after it was found in place";
}

}  // namespace
}  // namespace tavlo
