// A throw-away data folder and log for a hub run inside the test program, with nothing reaching
// the desktop keyring, the development printer list or the update and pairing services. The
// relay stays the test's to point (or not) where it wants.
//
//   HubFolder hub;
//   auto settings = loadSettingsFrom(hub.Dir / "settings.json");
#pragma once

#include <optional>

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
};

}  // namespace tavlo::test
