// The shared connection as the program runs it: the Supervisor with its real Bambu Lab monitor,
// the printer named in the settings' "sharedPrinters", the broker listening on the panel's
// address. A tool pointed there instead of at the printer gets its reports; switching the printer
// off sends the tool away and the broker ends.
#include <gtest/gtest.h>

#include <fstream>

#include "app/supervisor.h"
#include "base/log.h"
#include "support/bambu_peers.h"
#include "support/python_tool.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPanelHost = "127.0.0.203";
constexpr const char* kCode = "31415926";

Record printerOf(const Record& status, const std::string& key) {
  for (const Record& p : status["printers"]) {
    if (p.value("shareKey", "") == key) return p;
  }
  return Record();
}

}  // namespace

TEST(Sharing, SettingsSwitchThePrintersSharedConnection) {
  TempDir tmp;
  setupLogAt(tmp / "tavlo.log");
  ScopedEnv data("TAVLO_DATA_DIR", tmp.Path());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv update("VARNITEL_UPDATE_URL", "http://127.0.0.1:9/manifest.json");
  ScopedEnv pair("VARNITEL_PAIR_URL", "http://127.0.0.1:9");
  ScopedEnv relay("VARNITEL_RELAY_URL", "ws://127.0.0.1:9/v1/relay");
  BambuBroker broker("127.0.0.204", kCode, 8883, 18883);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string serial = "01P00A204000204", key = "bambu:" + serial;
  BambuSim sim(broker, {serial});
  ASSERT_TRUE(sim.Ready());
  Record list = Record::array({{{"isInFarm", true}, {"isMonitored", true}, {"networkType", "Bambu Lab (MQTT)"},
                                 {"ipAddress", "127.0.0.204"}, {"accessCode", kCode}, {"serialNumber", serial},
                                 {"customName", "Shared"}, {"id", "p1"}}});
  writeFile(tmp / "dev.json", list.dump());
  ScopedEnv dev("TAVLO_DEV_PRINTERS_JSON", tmp / "dev.json");
  writeFile(tmp / "settings.json", Record{{"panelHost", kPanelHost}, {"panelPasswordHash", "x"},
                                          {"sharedPrinters", Record::array({key})}}.dump());
  auto settings = loadSettingsFrom(tmp / "settings.json");
  SupervisorOptions opt;
  opt.SeenPath = tmp / "seen_events.json";
  opt.JobsPath = tmp / "jobs.json";
  auto sup = std::make_unique<Supervisor>(settings, opt);
  sup->Start();
  ASSERT_TRUE(waitUntil([&] { return sup->Status()["share"]["running"] == true; }, 20s)) << sup->Status().dump();
  Record st = sup->Status();
  EXPECT_EQ(st["share"]["address"], std::string(kPanelHost) + ":8883");
  EXPECT_EQ(printerOf(st, key)["shared"], true);

  auto tool = startPythonTool("share_client.py",
                              {"--host", kPanelHost, "--code", kCode, "--topic", "device/" + serial + "/report"});
  // The monitor's own connection comes up once the broker has the printer.
  ASSERT_TRUE(waitUntil([&] { return tool->Output().find("subscribed 0") != std::string::npos; }, 20s))
      << tool->Output();
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"RUNNING","subtask_name":"shared job"})"));
  EXPECT_TRUE(waitUntil([&] { return tool->Output().find("msg device/" + serial + "/report") != std::string::npos; },
                        10s))
      << tool->Output();
  EXPECT_TRUE(waitUntil([&] { return printerOf(sup->Status(), key)["file"] == "shared job"; }, 10s));
  // No access code in the files the broker was given, nor in the log.
  for (const char* f : {"bambu_share/mosquitto.conf", "bambu_share/broker.log", "tavlo.log"}) {
    EXPECT_EQ(readFile(tmp / f).find(kCode), std::string::npos) << f;
  }

  // Switched off: the tool is sent away, and without shared printers the broker ends.
  settings->Update([](SettingsData& d) { d.SharedPrinters.clear(); });
  sup->ApplySharing();
  EXPECT_TRUE(waitUntil([&] { return tool->Output().find("lost") != std::string::npos; }, 10s)) << tool->Output();
  EXPECT_TRUE(waitUntil([&] { return sup->Status()["share"]["running"] == false; }, 10s));
  EXPECT_EQ(printerOf(sup->Status(), key)["shared"], false);
  sup.reset();
}
