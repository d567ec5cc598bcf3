// varnitel-tavlo: the printer hub. See README.md for how to run it.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/settings.h"
#include "app/entry.h"
#include "app/panel_adapter.h"
#include "base/error.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "app/subcommands.h"
#include "app/supervisor.h"

using namespace tavlo;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = runSubcommand(args)) return *code;

  FlagParse fp = parseFlags(args);
  if (fp.exitCode >= 0) {
    std::fputs(fp.message.c_str(), stderr);
    return fp.exitCode;
  }

  setupLog();
  std::shared_ptr<Settings> settings = LoadSettings();

  if (alreadyRunning(*settings)) {
    if (!requestShow(*settings)) openBrowser(panelURL(*settings));
    return 0;
  }

  logf("Varnitel Hub %s başlıyor", TAVLO_VERSION);
  if (std::string code = settings->Get().setupCode; !code.empty()) {
    logf("Panel kurulum kodu: %s (panel şifresi oluştururken istenir)", code.c_str());
  }

  // Never destroyed: the process ends without stopping monitors or tasks.
  auto* sup = new Supervisor(settings);
  sup->Start();

  if (fp.flags.open) {
    runAfter(std::chrono::milliseconds(800), [settings] { openBrowser(panelURL(*settings)); });
  }
  if (!fp.flags.noTray) logf("Bildirim alanı simgesi bu sistemde yok; simgesiz çalışılıyor");

  // The panel server runs on the io threads; this thread waits for its end: an error when its
  // listener failed, none when it ended cleanly.
  Result<> r = serve(*sup);
  if (!r) {
    logf("Panel başlatılamadı: %s", r.error().message.c_str());
    return 1;
  }
  return 0;
}
