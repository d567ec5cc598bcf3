// varnitel-tavlo: the printer hub. See README.md for how to run it.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/settings.h"
#include "app/entry.h"
#include "app/panel_adapter.h"
#include "base/error.h"
#include "base/log.h"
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

  if (fp.Flags.Open) {
    runAfter(std::chrono::milliseconds(800), [settings] { openBrowser(panelURL(*settings)); });
  }
  if (!fp.Flags.NoTray) logf("Bildirim alanı simgesi bu sistemde yok; simgesiz çalışılıyor");

  // The panel server runs on the io threads; this thread waits for its end: an error when its
  // listener failed, none when it ended cleanly.
  Result<> r = serve(*sup);
  if (!r) logf("Panel başlatılamadı: %s", r.error().Message.c_str());
  endProcess(r ? 0 : 1);
}
