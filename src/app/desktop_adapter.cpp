/*
 * Gives the desktop module a cached view of the hub's state and decides whether a panel URL goes
 * to the module's window or to the browser. A window asked for before the module is ready is
 * parked as a pending URL, which wakes the thread in Run to load the module there. Stage, module
 * pointer, pending URL and quit flag change only under mu_, and the module itself is called after
 * the lock is released.
 */
#include "app/desktop_adapter.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "app/desktop_loader.h"
#include "app/supervisor.h"
#include "app/update.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "cloud/firebase.h"

namespace tavlo {
namespace {

std::atomic<DesktopFace*> g_face{nullptr};

void openInBrowser(const std::string& url) {
  // openBrowser waits for the desktop's opener: never on the desktop loop or an io thread.
  asio::post(Runtime::Instance().BlockingPool(), [url] { openBrowser(url); });
}

void browserFallback(const std::string& url) {
  logf("Panel penceresi açılamadı — panel tarayıcıda açılıyor");
  openInBrowser(url);
}

}  // namespace

SupervisorDesktop::SupervisorDesktop(Supervisor& s, std::chrono::milliseconds refreshEvery)
    : sup_(s), refresher_(PeriodicOptions{.Every = refreshEvery}, [this] { refresh(); }) {}

void SupervisorDesktop::Start() {
  // State() comes through here on every read, so the once flag keeps the refresher from being
  // started again.
  std::call_once(started_, [this] { refresher_.Start(); });
}

// Asks the Supervisor for everything before taking mu_, so a slow answer delays only this task and
// State() waits at most for the move.
void SupervisorDesktop::refresh() {
  HubState s;
  s.SignedIn = sup_.Account().SignedIn();
  std::tie(s.Total, s.Online) = sup_.PrinterCounts();
  if (auto u = sup_.Updates().Available()) s.Update = UpdateOffer{u->Version, u->URL};
  MutexLock lock(mu_);
  state_ = std::move(s);
}

HubState SupervisorDesktop::State() {
  Start();
  MutexLock lock(mu_);
  return state_;
}

std::string SupervisorDesktop::PanelURL() { return panelURL(sup_.GetSettings()); }

// The line is passed as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void SupervisorDesktop::Log(const std::string& line) { logf("%s", line.c_str()); }

void SupervisorDesktop::OpenBrowser(const std::string& url) { openInBrowser(url); }

std::string SupervisorDesktop::DataDir() { return dataDir(); }

DesktopFace::DesktopFace(DesktopHub& hub, bool desktop) : hub_(hub), stage_(desktop ? Stage::kIdle : Stage::kFailed) {
  g_face = this;
}

DesktopModule* DesktopFace::load() {
  std::string why;
  DesktopModule* m = loadDesktopModule(hub_, why);
  if (!m) {
    logf("Masaüstü modülü yüklenemedi: %s", why.c_str());
    return nullptr;
  }
  if (!m->StartLoop()) {
    const char* display = std::getenv("DISPLAY");
    logf("Masaüstüne bağlanılamadı (DISPLAY=%s)", display ? display : "");
    return nullptr;
  }
  return m;
}

// Stage, module and pending URL change under one lock: a concurrent ShowPanel either parked its
// URL before this and it is taken here, or sees the new stage afterwards and acts itself. No
// request is lost or shown twice.
void DesktopFace::loaded(DesktopModule* m) {
  std::optional<std::string> url;
  {
    MutexLock lock(mu_);
    stage_ = m ? Stage::kReady : Stage::kFailed;
    module_ = m;
    url = std::exchange(pending_, std::nullopt);
  }
  cv_.SignalAll();
  if (!url) return;
  if (m) {
    m->ShowPanel(*url);
  } else {
    browserFallback(*url);
  }
}

bool DesktopFace::StartTray() {
  {
    MutexLock lock(mu_);
    if (stage_ == Stage::kFailed) return false;
  }
  DesktopModule* m = load();
  loaded(m);
  // When only the tray fails the stage stays kReady, so Run still runs the loop and panel windows
  // still work.
  return m && m->StartTray();
}

void DesktopFace::ShowPanel(const std::string& url) {
  DesktopModule* m = nullptr;
  {
    MutexLock lock(mu_);
    switch (stage_) {
      case Stage::kReady: m = module_; break;
      case Stage::kIdle:
      case Stage::kWanted:
        // One window at most: a later request only raises it, so one pending URL is enough.
        stage_ = Stage::kWanted;
        pending_ = url;
        cv_.SignalAll();
        return;
      case Stage::kFailed: break;
    }
  }
  if (m) {
    m->ShowPanel(url);
  } else {
    browserFallback(url);
  }
}

void DesktopFace::Run() {
  for (;;) {
    DesktopModule* m = nullptr;
    {
      MutexLock lock(mu_);
      // kFailed is not waited for: after a failed load the next pass sleeps here until Quit.
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return quit_ || stage_ == Stage::kWanted || stage_ == Stage::kReady; });
      if (quit_) return;
      if (stage_ == Stage::kReady) m = module_;
    }
    if (!m) {
      loaded(load());  // on this thread, which then runs the loop
      continue;
    }
    // A Quit from here on finds module_ set and ends the loop.
    m->RunLoop();
    return;
  }
}

void DesktopFace::Quit() {
  DesktopModule* m = nullptr;
  {
    MutexLock lock(mu_);
    // Set even while load() is still running: module_ is not ready then, so Run finds the flag on
    // its next pass and returns without entering the loop.
    quit_ = true;
    if (stage_ == Stage::kReady) m = module_;
  }
  cv_.SignalAll();
  if (m) m->QuitLoop();
}

void showPanel(const std::string& url) {
  if (DesktopFace* face = g_face.load()) {
    face->ShowPanel(url);
  } else {
    browserFallback(url);
  }
}

}  // namespace tavlo
