// The phone reaching a real printer monitor through the hub: over the relay (the fake relay
// service plays the phone) and, with the relay down, through the account's request documents.
// The printer is the Bambu Lab simulator behind its own TLS broker; the account is the fake
// document database.
#include <gtest/gtest.h>

#include "app/supervisor.h"
#include "base/log.h"
#include "cloud/firebase.h"
#include "cloud/firestore_codec.h"
#include "support/bambu_peers.h"
#include "support/fake_firestore.h"
#include "support/fake_relay.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

nlohmann::json str(const std::string& s) { return {{"stringValue", s}}; }
nlohmann::json boolean(bool b) { return {{"booleanValue", b}}; }
nlohmann::json ts(TimePoint t) { return {{"timestampValue", formatTime(t)}}; }

}  // namespace

TEST(RemoteEndToEnd, PhonePausesAndWatchesOverTheRelayAndThroughDocumentsWhenItIsDown) {
  const std::string ip = "127.0.0.107";
  const std::string serial = "00M09A410000107";
  TempDir tmp;
  ScopedEnv data{"TAVLO_DATA_DIR", tmp.Path()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv dev{"TAVLO_DEV_PRINTERS_JSON", std::nullopt};
  ScopedEnv update{"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/manifest.json"};
  ScopedEnv pair{"VARNITEL_PAIR_URL", "http://127.0.0.1:9"};
  setupLogAt(tmp / "tavlo.log");

  BambuBroker broker(ip, "31415926");
  ASSERT_TRUE(broker.Start()) << broker.Log();
  BambuSim sim(broker, {serial}, sourcePath("tests/data/bambu/openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json"));
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"RUNNING","subtask_name":"kutu","mc_percent":40,"mc_remaining_time":30})"));

  FakeFirestore fs("demo-tavlo", "127.0.0.106");
  ASSERT_TRUE(fs.Use());
  fs.Put("users/u1/printers/x1doc", {{"isInFarm", boolean(true)}, {"isMonitored", boolean(true)},
                                     {"networkType", str("Bambu Lab (MQTT)")}, {"ipAddress", str(ip)},
                                     {"accessCode", str("31415926")}, {"serialNumber", str(serial)},
                                     {"customName", str("Atölye X1")}});
  FakeRelay relay("127.0.0.105");
  ASSERT_TRUE(relay.Ready()) << relay.Output();
  ScopedEnv url{"VARNITEL_RELAY_URL", relay.URL()};
  ScopedEnv ca{"SSL_CERT_FILE", relay.CAFile()};

  SupervisorOptions opt;
  opt.SeenPath = tmp / "seen_events.json";
  opt.EventRetryBase = 50ms;
  opt.Relay.BackoffMin = 300ms;
  opt.Relay.BackoffMax = 600ms;
  opt.Relay.FirestoreAfter = 1s;
  opt.Relay.Waiting = 100ms;
  opt.Relay.ReadyWait = 1s;
  opt.Remote.Idle = 200ms;
  opt.Remote.WakeRead = 200ms;
  opt.Remote.WakeReadOpen = 200ms;
  opt.Remote.Pass = 200ms;
  auto settings = loadSettingsFrom(tmp / "settings.json");
  auto sup = std::make_unique<Supervisor>(settings, opt);
  sup->Start();
  sup->Account().ApplyForTest("id-token-e2e", "", 3600, "u1");
  sup->ReloadPrinters();
  ASSERT_EQ(sup->WatchedIDs(), std::vector<std::string>{"x1doc"});
  auto m = sup->MonitorFor("x1doc");
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 20s)) << m->Summary().dump();
  ASSERT_TRUE(waitUntil([&] { return sup->GetRelay().Active(); }, 10s)) << readFile(tmp / "tavlo.log");
  ASSERT_TRUE(waitUntil([&] { return !relay.Of("beat").empty(); }, 5s));

  // The phone pauses the print over the relay.
  relay.Send({{"t", "cmd"}, {"id", "k1"}, {"printerId", "X1DOC"}, {"action", "pause"}});
  ASSERT_TRUE(waitUntil([&] { return !relay.Of("cmdResult").empty(); }, 10s));
  EXPECT_EQ(relay.Of("cmdResult")[0], (Record{{"t", "cmdResult"}, {"id", "k1"}, {"status", "done"}}));
  EXPECT_GE(sim.Count(serial + " pause"), 1);
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "paused"; }, 10s)) << m->Summary().dump();

  // The phone watches: a frame about every 2 s (this printer model's camera is not served here).
  relay.Send({{"t", "cam"}, {"printerId", "x1doc"}, {"on", true}});
  ASSERT_TRUE(waitUntil([&] { return relay.Of("frame").size() >= 3; }, 10s));
  auto frames = relay.Of("frame");
  TimePoint a = parseTime(frames[1]["at"]), b = parseTime(frames[2]["at"]);
  EXPECT_GE(b - a, 1800ms);
  EXPECT_LE(b - a, 3000ms);
  EXPECT_TRUE(frames[0].contains("error") || frames[0].contains("jpeg") || frames[0].contains("h264"));

  // The relay drops and stays away: the finished job goes to the account documents.
  relay.Auth("silent");
  relay.Drop();
  ASSERT_TRUE(waitUntil([&] { return !sup->GetRelay().Active(); }, 5s));
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"FINISH","mc_percent":100,"mc_remaining_time":0})"));
  ASSERT_TRUE(waitUntil([&] { return !fs.Fields("users/u1/liveJobs/x1doc").is_null(); }, 15s)) << readFile(tmp / "tavlo.log");
  EXPECT_EQ(fs.Fields("users/u1/liveJobs/x1doc")["status"]["stringValue"], "finished");
  auto finishedEvents = [&] {
    int n = 0;
    auto docs = fs.Documents("users/u1/events/");
    for (auto& doc : docs) n += doc["fields"]["type"]["stringValue"] == "print_finished";
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return finishedEvents() == 1; }, 15s)) << fs.Documents("users/u1/events/").dump();

  // Down for longer than FirestoreAfter: a command document and a camera request are served.
  ASSERT_TRUE(waitUntil([&] { return sup->GetRelay().UseFirestore(); }, 5s));
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"RUNNING","mc_percent":5})"));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 10s));
  fs.Put("users/u1/meta/hubwake", {{"until", ts(now() + 60s)}});
  fs.Put("users/u1/meta/cmd1", {{"kind", str("hubcmd")}, {"status", str("pending")}, {"printerId", str("x1doc")},
                                {"action", str("stop")}, {"createdAt", ts(now())}});
  fs.Put("users/u1/meta/cam1", {{"kind", str("hubcam")}, {"printerId", str("x1doc")}, {"until", ts(now() + 60s)}});
  ASSERT_TRUE(waitUntil([&] {
    auto f = fs.Fields("users/u1/meta/cmd1");
    return !f.is_null() && f["status"]["stringValue"] != "pending";
  }, 10s));
  EXPECT_EQ(fs.Fields("users/u1/meta/cmd1")["status"]["stringValue"], "done");
  EXPECT_GE(sim.Count(serial + " stop"), 1);
  ASSERT_TRUE(waitUntil([&] { return !fs.Fields("users/u1/meta/hubcamimg_x1doc").is_null(); }, 10s));
  EXPECT_EQ(fs.Fields("users/u1/meta/hubcamimg_x1doc")["kind"]["stringValue"], "hubcamimg");

  // The relay comes back and carries the live jobs again.
  relay.Auth("ready");
  ASSERT_TRUE(waitUntil([&] { return sup->GetRelay().Active(); }, 10s));
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"FINISH","mc_percent":100})"));
  ASSERT_TRUE(waitUntil([&] { return !relay.Of("job").empty(); }, 15s));
  EXPECT_EQ(relay.Of("job").back()["printerId"], "x1doc");
  Record errors = relay.Errors();
  EXPECT_TRUE(errors.empty()) << errors.dump();
  sup.reset();
}
