// The notification-area icon on Windows (Shell_NotifyIconW) with its menu: the status line,
// "Paneli aç", the update item (present only while an update is known) and "Çıkış". It lives
// on the desktop loop's thread (the main thread) and refreshes itself from the hub.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <optional>

#include "base/wide_windows.h"
#include "desktop/icon.h"
#include "desktop/panel_window.h"
#include "desktop/tray.h"

namespace tavlo {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT_PTR kAddTimer = 2;
enum : UINT { kIdStatus = 100, kIdOpen, kIdUpdate, kIdQuit };
// The update item's place in the menu: after the status line, its separator and "Paneli aç".
constexpr UINT kUpdatePosition = 3;

// The ICO's image that suits the small icon size, as an icon handle.
HICON makeIcon(bool online) {
  std::string ico = iconICO(online);
  if (ico.size() < 6) return nullptr;
  auto* bytes = reinterpret_cast<PBYTE>(ico.data());
  int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
  int offset = LookupIconIdFromDirectoryEx(bytes, TRUE, cx, cy, LR_DEFAULTCOLOR);
  if (offset <= 0 || static_cast<size_t>(offset) >= ico.size()) return nullptr;
  return CreateIconFromResourceEx(bytes + offset, static_cast<DWORD>(ico.size() - static_cast<size_t>(offset)), TRUE,
                                  0x00030000, cx, cy, LR_DEFAULTCOLOR);
}

void copyTip(wchar_t (&dst)[128], const std::string& text) {
  std::wstring w = widen(text);
  if (w.size() > 127) w.resize(127);
  std::wmemcpy(dst, w.c_str(), w.size() + 1);
}

// Lives as long as the process: the window procedure points at it.
struct Tray {
  DesktopHub& Hub;
  TrayOptions Opt;
  HWND Wnd = nullptr;
  HMENU Menu = nullptr;
  HICON Colour = nullptr, Grey = nullptr;
  NOTIFYICONDATAW Nid{};
  UINT TaskbarCreated = 0;
  bool Shown = false;  // the notification area holds the icon
  bool UpdateShown = false;
  std::optional<std::string> UpdateURL;
  std::atomic<bool> Quitting{false};

  Tray(DesktopHub& h, TrayOptions o) : Hub(h), Opt(std::move(o)) {}

  bool Notify(DWORD message) {
    if (Opt.ShellNotifyForTest) return Opt.ShellNotifyForTest(message, &Nid);
    return Shell_NotifyIconW(message, &Nid) != FALSE;
  }

  // Offers the icon to the notification area; while it refuses, the window stays and the offer
  // is made again on a timer.
  bool Add() {
    // A "TaskbarCreated" that comes without a new notification area (a change of the screen's
    // scale) finds the icon still there: then it only needs to be kept up to date.
    Shown = Notify(NIM_ADD) || Notify(NIM_MODIFY);
    if (Shown) {
      KillTimer(Wnd, kAddTimer);
    } else {
      SetTimer(Wnd, kAddTimer, static_cast<UINT>(Opt.AddRetryEvery.count()), nullptr);
    }
    return Shown;
  }

  void Refresh() {
    HubState s = Hub.State();
    TrayView v = trayView(s);
    std::wstring status = widen(v.Status);
    ModifyMenuW(Menu, kIdStatus, MF_BYCOMMAND | MF_STRING | MF_GRAYED, kIdStatus, status.c_str());
    if (v.UpdateTitle) {
      std::wstring title = widen(*v.UpdateTitle);
      if (UpdateShown) {
        ModifyMenuW(Menu, kIdUpdate, MF_BYCOMMAND | MF_STRING, kIdUpdate, title.c_str());
      } else {
        InsertMenuW(Menu, kUpdatePosition, MF_BYPOSITION | MF_STRING, kIdUpdate, title.c_str());
        UpdateShown = true;
      }
      UpdateURL = s.Update->URL;
    } else {
      if (UpdateShown) DeleteMenu(Menu, kIdUpdate, MF_BYCOMMAND);
      UpdateShown = false;
      UpdateURL.reset();
    }
    copyTip(Nid.szTip, v.Tooltip);
    Nid.hIcon = v.Colour ? Colour : Grey;
    Nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    if (Shown) Notify(NIM_MODIFY);
  }

  void ShowMenu() {
    POINT pt;
    GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only if our window is in the foreground.
    SetForegroundWindow(Wnd);
    TrackPopupMenu(Menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, Wnd, nullptr);
    PostMessageW(Wnd, WM_NULL, 0, 0);
  }

  void Command(UINT id) {
    switch (id) {
      case kIdOpen: showPanel(Hub, Hub.PanelURL()); break;
      case kIdUpdate:
        if (UpdateURL && !UpdateURL->empty()) Hub.OpenBrowser(*UpdateURL);
        break;
      case kIdQuit:
        if (Quitting.exchange(true)) return;  // only the first request counts
        if (Shown) Notify(NIM_DELETE);
        if (Opt.Quit) {
          Opt.Quit();
        } else {
          std::_Exit(0);
        }
        break;
      default: break;
    }
  }
};

Tray* g_tray = nullptr;  // desktop loop's thread only

LRESULT CALLBACK trayProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  Tray* t = g_tray;
  if (t && msg == kTrayMessage) {
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP: showPanel(t->Hub, t->Hub.PanelURL()); return 0;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU: t->ShowMenu(); return 0;
      default: return 0;
    }
  }
  if (t && msg == WM_COMMAND) {
    t->Command(LOWORD(wp));
    return 0;
  }
  if (t && msg == WM_TIMER && wp == kRefreshTimer) {
    t->Refresh();
    return 0;
  }
  if (t && msg == WM_TIMER && wp == kAddTimer) {
    if (t->Add()) {
      t->Hub.Log("Bildirim alanı simgesi gösteriliyor");
      t->Refresh();
    }
    return 0;
  }
  // Explorer (re)started: its notification area is new and empty.
  if (t && t->TaskbarCreated && msg == t->TaskbarCreated) {
    t->Add();
    return 0;
  }
  return DefWindowProcW(wnd, msg, wp, lp);
}

}  // namespace

bool startTray(DesktopHub& hub, TrayOptions opt) {
  if (g_tray) return true;
  auto t = std::make_unique<Tray>(hub, std::move(opt));
  t->Colour = makeIcon(true);
  t->Grey = makeIcon(false);
  if (!t->Colour || !t->Grey) return false;

  WNDCLASSW wc{};
  wc.lpfnWndProc = trayProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VarnitelTavloTray";
  if (!RegisterClassW(&wc)) return false;
  // A hidden top-level window (not message-only): it must hear the TaskbarCreated broadcast.
  t->Wnd = CreateWindowExW(0, wc.lpszClassName, L"Varnitel Hub", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           wc.hInstance, nullptr);
  if (!t->Wnd) return false;
  t->TaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

  t->Menu = CreatePopupMenu();
  AppendMenuW(t->Menu, MF_STRING | MF_GRAYED, kIdStatus, L"Başlıyor…");
  AppendMenuW(t->Menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(t->Menu, MF_STRING, kIdOpen, L"Paneli aç");
  AppendMenuW(t->Menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(t->Menu, MF_STRING, kIdQuit, L"Çıkış");

  t->Nid.cbSize = sizeof t->Nid;
  t->Nid.hWnd = t->Wnd;
  t->Nid.uID = 1;
  t->Nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  t->Nid.uCallbackMessage = kTrayMessage;
  t->Nid.hIcon = t->Colour;
  copyTip(t->Nid.szTip, "Varnitel Hub");
  // The window lives on even when the notification area is not ready (Explorer not up yet at
  // log-on): the icon is offered again until it is taken, and whenever Explorer starts anew.
  g_tray = t.release();
  bool shown = g_tray->Add();
  g_tray->Refresh();
  SetTimer(g_tray->Wnd, kRefreshTimer, static_cast<UINT>(g_tray->Opt.RefreshEvery.count()), nullptr);
  return shown;
}

}  // namespace tavlo
