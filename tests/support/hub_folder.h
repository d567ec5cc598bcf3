// A throw-away data folder and log for a hub run inside the test program, with nothing reaching
// the desktop keyring, the development printer list or the update and pairing services. The
// relay stays the test's to point (or not) where it wants.
//
//   HubFolder hub;
//   auto sup = hub.StartSignedIn(opt, fs.IdToken("u1"), "u1");  // or a Supervisor of the test's own
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/supervisor.h"
#include "base/log.h"
#include "support/test_support.h"

namespace tavlo::test {

struct HubFolder {
  HubFolder() { setupLogAt(Dir / "tavlo.log"); }
  TempDir Dir;
  ScopedEnv Data{"TAVLO_DATA_DIR", Dir.Path()};
  ScopedEnv Bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv Dev{"TAVLO_DEV_PRINTERS_JSON", std::nullopt};
  ScopedEnv Update{"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/manifest.json"};
  ScopedEnv Pair{"VARNITEL_PAIR_URL", "http://127.0.0.1:9"};

  // A Supervisor on this folder's settings and seen events, started, signed in as `uid` with
  // `idToken` and watching the account's printers.
  std::unique_ptr<Supervisor> StartSignedIn(SupervisorOptions opt, const std::string& idToken,
                                            const std::string& uid) const {
    opt.SeenPath = Dir / "seen_events.json";
    auto sup = std::make_unique<Supervisor>(loadSettingsFrom(Dir / "settings.json"), std::move(opt));
    sup->Start();
    sup->Account().ApplyForTest(idToken, "", 3600, uid);
    sup->ReloadPrinters();
    return sup;
  }
};

}  // namespace tavlo::test
