// varnitel-tavlo: the printer hub. See README.md for how to run it.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/settings.h"
#include "app/desktop_adapter.h"
#include "app/entry.h"
#include "app/panel_adapter.h"
#include "base/error.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "app/subcommands.h"
#include "app/supervisor.h"
#include "cloud/firebase.h"
#include "desktop/desktop_loop.h"
#include "desktop/panel_window.h"
#include "desktop/tray.h"

using namespace tavlo;

namespace {

// Monitors, the relay and the other tasks still run (and may log) when the hub ends: returning
// from main would destroy the static objects they use (the log writer among them) under them.
// Every log line is already written and flushed, so the process ends without destructors.
[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = runSubcommand(args)) return *code;

  FlagParse fp = parseFlags(args);
  if (fp.ExitCode >= 0) {
    std::fputs(fp.Message.c_str(), stderr);
    return fp.ExitCode;
  }

  setupLog();
  std::shared_ptr<Settings> settings = loadSettings();

  if (alreadyRunning(*settings)) {
    if (!requestShow(*settings)) openBrowser(panelURL(*settings));
    return 0;
  }

  logf("Varnitel Hub %s başlıyor", TAVLO_VERSION);
  if (std::string code = settings->Get().SetupCode; !code.empty()) {
    logf("Panel kurulum kodu: %s (panel şifresi oluştururken istenir)", code.c_str());
  }

  // Never destroyed: the process ends without stopping monitors or tasks.
  auto* sup = new Supervisor(settings);
  if (!sup->Account().Config().Configured()) logf("%s", kNoAccountProject);
  sup->Start();

  // The main thread runs the desktop loop (tray, panel window) when there is a display.
  bool desktop = startDesktopLoop();
  // The panel server runs on the io threads; serve returns when it ends: an error when its
  // listener failed, none when it ended cleanly. Its thread ends the desktop loop then.
  Result<> served;
  std::thread server([&served, sup] {
    served = serve(*sup);
    quitDesktopLoop();
  });

  if (fp.Flags.Open) {
    runAfter(std::chrono::milliseconds(800), [settings] { showPanel(panelURL(*settings)); });
  }
  if (!fp.Flags.NoTray) {
    auto* hub = new SupervisorDesktop(*sup);  // lives as long as the tray, the whole process
    if (!desktop || !startTray(*hub)) logf("Bildirim alanı simgesi bu sistemde yok; simgesiz çalışılıyor");
  }
  if (desktop) runDesktopLoop();
  server.join();
  if (!served) logf("Panel başlatılamadı: %s", served.error().Message.c_str());
  endProcess(served ? 0 : 1);
}
