// A camera can never bring the hub down: the hub with an X1 whose RTSPS camera is hostile
// (tools/hostile_rtsp_camera.py: SSRC changes every few packets, garbage interleaved frames,
// replies that never end, silence after PLAY), watched over the relay the whole time, while
// another printer pauses job after job. Every pause reaches the account, and the X1's camera
// requests are answered (with the stream's error) throughout.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/supervisor.h"
#include "base/log.h"
#include "camera/base64.h"
#include "camera/camera_peers.h"
#include "cloud/firebase.h"
#include "support/bambu_peers.h"
#include "support/fake_relay.h"
#include "support/firestore_emulator.h"
#include "support/hub_folder.h"
#include "support/printer_docs.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

size_t framesOf(FakeRelay& relay, const std::string& printerID) {
  size_t n = 0;
  for (auto& f : relay.Of("frame")) n += f["printerId"] == printerID;
  return n;
}

}  // namespace

TEST(HostileCamera, TheHubStaysUpAndOtherPrintersEventsArriveMeanwhile) {
  const std::string x1 = "127.0.0.121", p1 = "127.0.0.122";
  const std::string x1Serial = "00M09A410000121", p1Serial = "01P00A410000122";
  const std::string code = "16180339";
  HubFolder hub;
  const TempDir& tmp = hub.Dir;
  TempDir certs;
  ASSERT_TRUE(makeCertificate(certs));

  BambuBroker x1Broker(x1, code), p1Broker(p1, code);
  ASSERT_TRUE(x1Broker.Start()) << x1Broker.Log();
  ASSERT_TRUE(p1Broker.Start()) << p1Broker.Log();
  BambuSim x1Sim(x1Broker, {x1Serial}), p1Sim(p1Broker, {p1Serial});
  ASSERT_TRUE(x1Sim.Ready()) << x1Sim.Output();
  ASSERT_TRUE(p1Sim.Ready()) << p1Sim.Output();
  ASSERT_TRUE(x1Sim.Report(x1Serial, R"({"gcode_state":"RUNNING","mc_percent":10,"ipcam":{"ipcam_dev":"1","rtsp_url":"rtsps://)" +
                                         x1 + R"(:322/streaming/live/1"}})"));
  ASSERT_TRUE(p1Sim.Report(p1Serial, R"({"gcode_state":"IDLE"})"));

  FirestoreEmulator fs("127.0.0.123");
  ASSERT_TRUE(fs.Use());
  fs.Put("users/u1/printers/x1doc", bambuPrinterDoc(x1, code, x1Serial, "X1"));
  fs.Put("users/u1/printers/p1doc", bambuPrinterDoc(p1, code, p1Serial, "P1"));
  FakeRelay relay("127.0.0.124");
  ASSERT_TRUE(relay.Ready()) << relay.Output();
  ScopedEnv url{"VARNITEL_RELAY_URL", relay.URL()};
  ScopedEnv ca{"SSL_CERT_FILE", relay.CAFile()};

  SupervisorOptions opt;
  opt.EventRetryBase = 50ms;
  opt.Relay.Waiting = 100ms;
  opt.Relay.ReadyWait = 1s;
  auto sup = hub.StartSignedIn(opt, fs.IdToken("u1"), "u1");
  ASSERT_EQ(sup->WatchedIDs().size(), 2u);
  ASSERT_TRUE(waitUntil([&] { return sup->MonitorFor("x1doc")->Summary()["status"] == "printing"; }, 20s));
  ASSERT_TRUE(waitUntil([&] { return sup->GetRelay().Active(); }, 10s)) << readFile(tmp / "tavlo.log");
  relay.Send({{"t", "cam"}, {"printerId", "x1doc"}, {"on", true}});

  auto paused = [&] {
    int n = 0;
    for (auto& doc : fs.Documents("users/u1/events/")) n += doc["fields"]["type"]["stringValue"] == "print_paused";
    return n;
  };
  int job = 0;
  for (const char* variant : {"ssrc", "garbage", "endless", "mute"}) {
    SCOPED_TRACE(variant);
    Peer camera("hostile_rtsp_camera.py", {"--address", x1, "--port", "322", "--code", code, "--variant", variant,
                                           "--cert", certs / "cert.pem", "--key", certs / "key.pem", "--good", "30"});
    ASSERT_TRUE(camera.Ready()) << camera.Output();
    const size_t framesBefore = framesOf(relay, "x1doc");
    // Three jobs paused on the P1 while the X1's camera misbehaves.
    for (int i = 0; i < 3; ++i) {
      ++job;
      const std::string task = std::to_string(5000 + job);
      ASSERT_TRUE(p1Sim.Report(p1Serial, R"({"gcode_state":"RUNNING","task_id":")" + task +
                                             R"(","subtask_name":"parca)" + task + R"(","mc_percent":20})"));
      ASSERT_TRUE(waitUntil([&] { return sup->MonitorFor("p1doc")->Summary()["status"] == "printing"; }, 10s));
      ASSERT_TRUE(p1Sim.Report(p1Serial, R"({"gcode_state":"PAUSE"})"));
      ASSERT_TRUE(waitUntil([&] { return paused() == job; }, 15s))
          << fs.Documents("users/u1/events/").dump().substr(0, 2000) << "\n" << camera.Output();
    }
    // The camera got as far as its mischief, and the phone kept getting answers for the X1.
    EXPECT_TRUE(camera.WaitFor("request DESCRIBE", 20s)) << camera.Output();
    ASSERT_TRUE(waitUntil([&] { return framesOf(relay, "x1doc") >= framesBefore + 2; }, 20s));
  }
  // What the X1's camera requests got: errors of its stream or the wait for a picture, never a
  // keyframe with pieces of other streams in it.
  for (auto& f : relay.Of("frame")) {
    if (f["printerId"] != "x1doc" || !f.contains("h264")) continue;
    auto kf = base64Decode(f["h264"].get<std::string>());
    ASSERT_TRUE(kf);
    EXPECT_TRUE(decodeKeyframe(*kf));
  }
  EXPECT_TRUE(relay.Errors().empty()) << relay.Errors().dump();
  sup.reset();
}
