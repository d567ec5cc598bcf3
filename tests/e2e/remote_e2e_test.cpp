// The phone reaching a real printer monitor through the hub: over the relay (the fake relay
// service plays the phone) and, with the relay down, through the account's request documents.
// The printers are the Bambu Lab simulator behind its own TLS broker, with the real camera peers,
// and the Creality simulator; the account is the Cloud Firestore emulator.
#include <gtest/gtest.h>

#include <thread>

#include "app/supervisor.h"
#include "base/log.h"
#include "camera/base64.h"
#include "camera/camera_peers.h"
#include "cloud/firebase.h"
#include "cloud/firestore_codec.h"
#include "support/bambu_peers.h"
#include "support/creality_peers.h"
#include "support/firestore_emulator.h"
#include "support/hub_folder.h"
#include "support/printer_docs.h"
#include "support/fake_relay.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

nlohmann::json str(const std::string& s) { return {{"stringValue", s}}; }
nlohmann::json boolean(bool b) { return {{"booleanValue", b}}; }
nlohmann::json ts(TimePoint t) { return {{"timestampValue", formatTime(t)}}; }

// The frames the relay received for one printer.
std::vector<Record> framesOf(FakeRelay& relay, const std::string& printerID) {
  std::vector<Record> out;
  for (auto& f : relay.Of("frame")) {
    if (f["printerId"] == printerID) out.push_back(f);
  }
  return out;
}

}  // namespace

TEST(RemoteEndToEnd, PhonePausesAndWatchesOverTheRelayAndThroughDocumentsWhenItIsDown) {
  const std::string ip = "127.0.0.107";
  const std::string serial = "00M09A410000107";
  HubFolder hub;
  const TempDir& tmp = hub.Dir;

  BambuBroker broker(ip, "31415926");
  ASSERT_TRUE(broker.Start()) << broker.Log();
  BambuSim sim(broker, {serial}, sourcePath("tests/data/bambu/openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json"));
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"RUNNING","subtask_name":"kutu","mc_percent":40,"mc_remaining_time":30})"));

  FirestoreEmulator fs("127.0.0.106");
  ASSERT_TRUE(fs.Use());
  fs.Put("users/u1/printers/x1doc", bambuPrinterDoc(ip, "31415926", serial, "Atölye X1"));
  FakeRelay relay("127.0.0.105");
  ASSERT_TRUE(relay.Ready()) << relay.Output();
  ScopedEnv url{"VARNITEL_RELAY_URL", relay.URL()};
  ScopedEnv ca{"SSL_CERT_FILE", relay.CAFile()};

  SupervisorOptions opt;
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
  auto sup = hub.StartSignedIn(opt, fs.IdToken("u1"), "u1");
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

  // Signing out ends the account's relay connection at once; none is made without an account.
  sup->SignOut();
  EXPECT_FALSE(sup->GetRelay().Active());
  ASSERT_TRUE(waitUntil([&] { return relay.State()["open"] == 0; }, 2s)) << relay.State().dump();
  const int connections = relay.State()["connections"].get<int>();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(relay.State()["connections"], connections);
  sup.reset();
}

TEST(RemoteEndToEnd, PhonePausesACrealityPrinterAndWatchesBothBambuCamerasOverTheRelay) {
  const std::string k2 = "127.0.0.108", x1 = "127.0.0.109", p1 = "127.0.0.110";
  const std::string x1Serial = "00M09A410000109", p1Serial = "01P00A410000110";
  const std::string code = "27182818";
  HubFolder hub;
  const TempDir& tmp = hub.Dir;

  // The X1 streams H.264 over RTSPS once its report names the address; the P1 has only the
  // chamber camera's JPEG frames.
  TempDir certs;
  ASSERT_TRUE(makeCertificate(certs));
  Peer rtsp("rtsp_camera.py", {"--address", x1, "--port", "322", "--code", code, "--variant", "h264", "--gop", "15",
                               "--cert", certs / "cert.pem", "--key", certs / "key.pem"});
  ASSERT_TRUE(rtsp.Ready()) << rtsp.Output();
  Peer chamber("chamber_camera.py", {"--address", p1, "--cert", certs / "cert.pem", "--key", certs / "key.pem",
                                     "--code", code, "--variant", "frames", "--fps", "5"});
  ASSERT_TRUE(chamber.Ready()) << chamber.Output();
  BambuBroker x1Broker(x1, code), p1Broker(p1, code);
  ASSERT_TRUE(x1Broker.Start()) << x1Broker.Log();
  ASSERT_TRUE(p1Broker.Start()) << p1Broker.Log();
  BambuSim x1Sim(x1Broker, {x1Serial}), p1Sim(p1Broker, {p1Serial});
  ASSERT_TRUE(x1Sim.Ready()) << x1Sim.Output();
  ASSERT_TRUE(p1Sim.Ready()) << p1Sim.Output();
  ASSERT_TRUE(x1Sim.Report(x1Serial, R"({"gcode_state":"RUNNING","mc_percent":10,"ipcam":{"ipcam_dev":"1","rtsp_url":"rtsps://)" +
                                         x1 + R"(:322/streaming/live/1"}})"));
  ASSERT_TRUE(p1Sim.Report(p1Serial, R"({"gcode_state":"IDLE"})"));
  CrealitySim k2Sim({k2});
  ASSERT_TRUE(k2Sim.Ready()) << k2Sim.Output();
  ASSERT_TRUE(k2Sim.State(k2, {{"state", 1}, {"printFileName", "/usr/data/printer_data/gcodes/cube.gcode"},
                               {"printProgress", 30}, {"printJobTime", 60}, {"usedMaterialLength", 100}}));

  FirestoreEmulator fs("127.0.0.111");
  ASSERT_TRUE(fs.Use());
  fs.Put("users/u1/printers/x1doc", bambuPrinterDoc(x1, code, x1Serial, "X1"));
  fs.Put("users/u1/printers/p1doc", bambuPrinterDoc(p1, code, p1Serial, "P1"));
  fs.Put("users/u1/printers/k2doc", {{"isInFarm", boolean(true)}, {"isMonitored", boolean(true)},
                                     {"networkType", str("Creality (K1, K1 Max, Ender-3 V3)")},
                                     {"ipAddress", str(k2)}, {"customName", str("K2")}});
  FakeRelay relay("127.0.0.105");
  ASSERT_TRUE(relay.Ready()) << relay.Output();
  ScopedEnv url{"VARNITEL_RELAY_URL", relay.URL()};
  ScopedEnv ca{"SSL_CERT_FILE", relay.CAFile()};

  SupervisorOptions opt;
  opt.EventRetryBase = 50ms;
  opt.Relay.Waiting = 100ms;
  opt.Relay.ReadyWait = 1s;
  auto sup = hub.StartSignedIn(opt, fs.IdToken("u1"), "u1");
  ASSERT_EQ(sup->WatchedIDs().size(), 3u);
  auto k2m = sup->MonitorFor("k2doc");
  ASSERT_NE(k2m, nullptr);
  ASSERT_TRUE(waitUntil([&] { return k2m->Summary()["status"] == "printing"; }, 20s)) << k2m->Summary().dump();
  ASSERT_TRUE(waitUntil([&] { return sup->MonitorFor("x1doc")->Summary()["status"] == "printing"; }, 20s));
  ASSERT_TRUE(waitUntil([&] { return sup->GetRelay().Active(); }, 10s)) << readFile(tmp / "tavlo.log");

  // Pause over the relay reaches the Creality printer, which pauses.
  relay.Send({{"t", "cmd"}, {"id", "c1"}, {"printerId", "k2doc"}, {"action", "pause"}});
  ASSERT_TRUE(waitUntil([&] { return !relay.Of("cmdResult").empty(); }, 10s));
  EXPECT_EQ(relay.Of("cmdResult")[0], (Record{{"t", "cmdResult"}, {"id", "c1"}, {"status", "done"}}));
  ASSERT_TRUE(waitUntil([&] { return k2Sim.PrinterState(k2)["state"] == 5; }, 10s));
  EXPECT_EQ(k2Sim.Count(k2, R"({"method":"set","params":{"pause":1}})"), 1);

  // "cam on" for both Bambu Lab printers: H.264 keyframes from the X1, JPEG stills from the P1,
  // each about every 2 s.
  relay.Send({{"t", "cam"}, {"printerId", "x1doc"}, {"on", true}});
  relay.Send({{"t", "cam"}, {"printerId", "p1doc"}, {"on", true}});
  ASSERT_TRUE(waitUntil([&] { return framesOf(relay, "x1doc").size() >= 3 && framesOf(relay, "p1doc").size() >= 3; },
                        30s))
      << Record(relay.Of("frame")).dump().substr(0, 2000) << "\n" << rtsp.Output() << chamber.Output();
  for (const auto& id : {"x1doc", "p1doc"}) {
    auto frames = framesOf(relay, id);
    TimePoint a = parseTime(frames[1]["at"]), b = parseTime(frames[2]["at"]);
    EXPECT_GE(b - a, 1800ms) << id;
    EXPECT_LE(b - a, 4000ms) << id;
  }
  auto x1Frame = framesOf(relay, "x1doc")[2];
  ASSERT_TRUE(x1Frame.contains("h264")) << x1Frame.dump().substr(0, 300);
  auto keyframe = base64Decode(x1Frame["h264"].get<std::string>());
  ASSERT_TRUE(keyframe);
  auto pic = decodeKeyframe(*keyframe);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Width, 320);
  auto p1Frame = framesOf(relay, "p1doc")[2];
  ASSERT_TRUE(p1Frame.contains("jpeg")) << p1Frame.dump().substr(0, 300);
  auto jpeg = base64Decode(p1Frame["jpeg"].get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");

  // "cam off" ends the X1's stream; the P1's goes on.
  relay.Send({{"t", "cam"}, {"printerId", "x1doc"}, {"on", false}});
  std::this_thread::sleep_for(500ms);
  size_t x1Count = framesOf(relay, "x1doc").size(), p1Count = framesOf(relay, "p1doc").size();
  ASSERT_TRUE(waitUntil([&] { return framesOf(relay, "p1doc").size() >= p1Count + 2; }, 10s));
  EXPECT_EQ(framesOf(relay, "x1doc").size(), x1Count);
  Record errors = relay.Errors();
  EXPECT_TRUE(errors.empty()) << errors.dump();
  sup.reset();
}
