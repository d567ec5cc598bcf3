// varnitel-tavlo: the printer hub. See README.md for how to run it.
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "app/entry.h"
#include "app/panel_adapter.h"
#include "base/error.h"
#include "base/log.h"
#include "base/platform.h"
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

  // The panel server's result: an error when its listener failed, none when it ended cleanly.
  auto served = std::make_shared<std::promise<Result<>>>();
  std::future<Result<>> serveResult = served->get_future();
  std::thread([sup, served] { served->set_value(serve(*sup)); }).detach();

  if (fp.flags.open) {
    std::thread([settings] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      openBrowser(panelURL(*settings));
    }).detach();
  }

  if (!fp.flags.noTray) logf("Bildirim alanı simgesi bu sistemde yok; simgesiz çalışılıyor");
  Result<> r = serveResult.get();
  if (!r) {
    logf("Panel başlatılamadı: %s", r.error().message.c_str());
    return 1;
  }
  return 0;
}
