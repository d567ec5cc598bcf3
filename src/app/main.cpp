// varnitel-tavlo: the printer hub. See README.md for how to run it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "app/desktop_adapter.h"
#include "app/desktop_loader.h"
#include "app/entry.h"
#include "app/panel_adapter.h"
#include "base/error.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "app/subcommands.h"
#include "app/supervisor.h"
#include "cloud/firebase.h"

using namespace tavlo;

namespace {

// Monitors, the relay and the other tasks still run (and may log) when the hub ends: returning
// from main would destroy the static objects they use (the log writer among them) under them.
// Every log line is already written and flushed, so the process ends without destructors.
[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  connectStandardStreams();
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = runSubcommand(args)) return *code;

  FlagParse fp = parseFlags(args);
  if (fp.ExitCode >= 0) {
    std::fputs(fp.Message.c_str(), stderr);
    return fp.ExitCode;
  }

  limitMemoryArenas();
  setupLog();
  std::shared_ptr<Settings> settings = loadSettings();

  // The instance claim decides between two copies started together (a log-in start and a
  // double click); the panel port still counts, for a copy that holds no claim.
  std::optional<bool> claimed = claimInstance(settings->PanelPort());
  bool starting = claimed == false;
  if (starting || alreadyRunning(*settings)) {
    handOver(*settings, starting);
    return 0;
  }

  logf("Varnitel Hub %s başlıyor", TAVLO_VERSION);
  if (std::string code = settings->Get().SetupCode; !code.empty()) {
    logf("Panel kurulum kodu: %s (panel şifresi oluştururken istenir)", code.c_str());
  }

  // Never destroyed: the process ends without stopping monitors or tasks.
  auto* trim = new PeriodicTask(PeriodicOptions{.First = std::chrono::minutes(10), .Every = std::chrono::minutes(10)},
                                [] { returnFreeMemory(); });
  trim->Start();
  auto* sup = new Supervisor(settings);
  if (!sup->Account().Config().Configured()) logf("%s", kNoAccountProject);
  sup->Start();

  // The tray and the panel window come from the desktop module, loaded only when there is a
  // desktop and the tray (or later a panel window) is wanted. The main thread runs its loop, or
  // else waits for the panel server.
  auto* hub = new SupervisorDesktop(*sup);  // both live as long as the process
  auto* face = new DesktopFace(*hub, desktopSession());
  // The panel server runs on the io threads; serve returns when it ends: an error when its
  // listener failed, none when it ended cleanly. Its thread then ends the main thread's wait.
  Result<> served;
  std::thread server([&served, sup, face] {
    served = serve(*sup);
    face->Quit();
  });

  if (fp.Flags.Open) {
    runAfter(std::chrono::milliseconds(800), [settings] { showPanel(panelURL(*settings)); });
  }
  if (!fp.Flags.NoTray) hub->Start();  // the icon's status, ready before the icon comes up
  if (!fp.Flags.NoTray && !face->StartTray()) {
    logf("Bildirim alanı simgesi bu sistemde yok; simgesiz çalışılıyor");
  }
  face->Run();
  server.join();
  if (!served) logf("Panel başlatılamadı: %s", served.error().Message.c_str());
  endProcess(served ? 0 : 1);
}
