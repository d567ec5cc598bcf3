// A whole print seen end to end: a simulated printer behind its own mosquitto broker (TLS) and
// vsftpd (implicit TLS) holding the job's 3MF, the Bambu Lab monitor, the real event hub, and the
// Cloud Firestore emulator standing for the account. RUNNING to FINISH must end as exactly one
// event document carrying the 3MF's grams, and the printer's live-job document.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "cloud/event_hub.h"
#include "cloud/firebase.h"
#include "devices/bambu/bambu_monitor.h"
#include "support/bambu_peers.h"
#include "support/firestore_emulator.h"
#include "support/test_support.h"
#include "support/vsftpd.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

TEST(BambuEndToEnd, FinishedPrintBecomesOneEventDocumentWithTheGramsOfItsJobFile) {
  const std::string ip = "127.0.0.41";
  const std::string serial = "00M09A410000041";
  TempDir tmp;
  ScopedEnv data{"TAVLO_DATA_DIR", tmp.Path()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  setupLogAt(tmp / "tavlo.log");

  // The printer: its FTPS server with the job's archive in /cache, its broker, its simulator.
  TempDir root;
  std::filesystem::create_directories(root / "cache");
  std::filesystem::copy_file(sourcePath("tests/data/jobfiles/lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf"),
                             root / "cache/coin.3mf");
  VsftpdServer ftp(ip, root.Path());
  ASSERT_TRUE(ftp.Ok()) << ftp.Error();
  BambuBroker broker(ip, kVsftpdAccessCode);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  BambuSim sim(broker, {serial}, sourcePath("tests/data/bambu/openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json"));
  ASSERT_TRUE(sim.Ready()) << sim.Output();

  // The account.
  FirestoreEmulator fs;
  ASSERT_TRUE(fs.Use());
  Firebase fb;
  fb.ApplyForTest(fs.IdToken("user1"), "refresh-1", 3600, "user1");
  EventHubOptions ho;
  ho.RetryBase = 20ms;
  EventHub hub(&fb, "tavlo-aabbccddeeff", "tr", tmp / "seen_events.json", ho);

  PrinterInfo p;
  p.ID = "printer-doc-41";
  p.Name = "Atölye X1";
  p.Kind = "bambu";
  p.IP = ip;
  p.AccessCode = kVsftpdAccessCode;
  p.Serial = serial;
  BambuOptions o;
  o.FirstRetry = 200ms;
  auto m = std::make_shared<BambuMonitor>(p, &hub, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["lastSeen"] != 0; }, 15s));

  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"PREPARE","subtask_name":"coin","task_id":"4242",)"
                                 R"("gcode_file":"/data/Metadata/plate_1.gcode","mc_percent":0,"mapping":[0,1,258,254]})"));
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"RUNNING","mc_percent":50,"mc_remaining_time":20})"));
  // The analysis may finish before or after the RUNNING report is handled: wait for both.
  ASSERT_TRUE(waitUntil([&] {
    Record s = m->Summary();
    return s["grams"] == 38.2 && s["status"] == "printing";
  }, 30s))
      << m->Summary().dump() << "\n" << readFile(tmp / "tavlo.log") << ftp.Log();
  Record sum = m->Summary();
  EXPECT_EQ(sum["status"], "printing");
  EXPECT_EQ(sum["colors"], Record::array({"#0000FF", "#FFFFFF", "#8E9089", "#000000"}));
  // The analysis result went to the account as the live job, relay or not.
  ASSERT_TRUE(waitUntil([&] { return !fs.Fields("users/user1/liveJobs/" + p.ID).is_null(); }, 10s));

  ASSERT_TRUE(sim.Report(serial, R"({"mc_percent":100,"mc_remaining_time":0})"));
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"FINISH"})"));
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"FINISH","mc_percent":100})"));
  ASSERT_TRUE(waitUntil([&] { return fs.Documents("users/user1/events/").size() == 1; }, 15s)) << fs.Documents().dump();
  ASSERT_TRUE(waitUntil([&] {
    auto live = fs.Fields("users/user1/liveJobs/" + p.ID);
    return !live.is_null() && live["status"]["stringValue"] == "finished";
  }, 10s)) << fs.Fields("users/user1/liveJobs/" + p.ID).dump();

  // A reconnection and the full state it brings raise nothing new.
  broker.Stop();
  ASSERT_TRUE(waitUntil([&] { return !m->ConnectedForTest(); }, 15s));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 15s));
  std::this_thread::sleep_for(1s);

  auto docs = fs.Documents("users/user1/events/");
  ASSERT_EQ(docs.size(), 1u) << docs.dump();
  auto doc = docs.begin().value()["fields"];
  EXPECT_EQ(doc["type"]["stringValue"], "print_finished");
  EXPECT_EQ(doc["printerId"]["stringValue"], p.ID);
  EXPECT_EQ(doc["printerName"]["stringValue"], p.Name);
  EXPECT_EQ(doc["title"]["stringValue"], "Baskı bitti — Atölye X1");
  EXPECT_EQ(doc["body"]["stringValue"], "coin · 38 g");
  auto job = doc["job"]["mapValue"]["fields"];
  EXPECT_EQ(job["name"]["stringValue"], "coin");
  EXPECT_EQ(job["status"]["stringValue"], "finished");
  EXPECT_EQ(job["usedGrams"]["doubleValue"], 38.24);
  EXPECT_EQ(job["totalGrams"]["doubleValue"], 38.24);
  auto fil = job["filaments"]["arrayValue"]["values"];
  ASSERT_EQ(fil.size(), 4u);
  std::vector<std::string> slots;
  for (auto& f : fil) slots.push_back(f["mapValue"]["fields"]["slot"]["stringValue"]);
  EXPECT_EQ(slots, (std::vector<std::string>{"0", "1", "6", "ext254"}));
  EXPECT_EQ(fil[1]["mapValue"]["fields"]["grams"]["doubleValue"], 18.35);

  auto live = fs.Fields("users/user1/liveJobs/" + p.ID);
  EXPECT_EQ(live["usedGrams"]["doubleValue"], 38.24);
  EXPECT_EQ(live["printerName"]["stringValue"], p.Name);
  EXPECT_EQ(live["ams"]["mapValue"]["fields"]["tray_exist_bits"]["stringValue"], "e");
  m->Stop();
}
