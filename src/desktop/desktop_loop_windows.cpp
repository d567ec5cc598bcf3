// The desktop loop on Windows: the main thread's message loop. Steps from other threads arrive
// as messages to a message-only window of that thread.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <memory>

#include "desktop/desktop_loop.h"

namespace tavlo {
namespace {

constexpr UINT kStepMessage = WM_APP + 7;

std::atomic<DWORD> g_loopThread{0};
std::atomic<HWND> g_stepWindow{nullptr};

LRESULT CALLBACK stepProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kStepMessage) {
    // Takes over the step that onDesktopLoop posted and frees it once it has run.
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
    (*fn)();
    return 0;
  }
  return DefWindowProcW(wnd, msg, wp, lp);
}

}  // namespace

bool startDesktopLoop() {
  if (g_loopThread) return true;
  WNDCLASSW wc{};
  wc.lpfnWndProc = stepProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VarnitelTavloSteps";
  if (!RegisterClassW(&wc)) return false;
  HWND wnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  if (!wnd) return false;
  // Set before g_loopThread, because onDesktopLoop checks only the thread id and would otherwise
  // post to a null window.
  g_stepWindow = wnd;
  g_loopThread = GetCurrentThreadId();
  return true;
}

void runDesktopLoop() {
  if (!g_loopThread) return;
  MSG msg;
  // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void quitDesktopLoop() {
  // PostQuitMessage acts on the calling thread's queue, so it has to run as a step on the loop's
  // thread.
  onDesktopLoop([] { PostQuitMessage(0); });
}

bool onDesktopLoop(std::function<void()> fn) {
  if (!g_loopThread) return false;
  if (GetCurrentThreadId() == g_loopThread) {
    fn();
    return true;
  }
  auto* step = new std::function<void()>(std::move(fn));
  // After a successful post the step belongs to stepProc and must not be touched here; after a
  // failed one this is its only owner.
  if (!PostMessageW(g_stepWindow, kStepMessage, 0, reinterpret_cast<LPARAM>(step))) {
    delete step;
    return false;
  }
  return true;
}

}  // namespace tavlo
