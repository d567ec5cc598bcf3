// A Creality printer watched end to end: the simulated K2 (tools/creality_sim.py) in the
// development printer list, the Supervisor making its monitor from the settings' poll periods,
// the real event hub, and the Cloud Firestore emulator standing for the account. A two-slot job
// from start to finish must end as exactly one event document whose grams are split over the
// slots as the millimetres were, plus the live-job document; a spool change and a run-out give
// one event each; pause from the Supervisor reaches the printer. Simulated K2 Pros in the sequences
// that used to cost the right grams or the finish itself end as one right event each in the
// account the hub signed into.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "base/log.h"
#include "app/supervisor.h"
#include "cloud/firebase.h"
#include "support/creality_peers.h"
#include "core/job_memory.h"
#include "support/firestore_emulator.h"
#include "support/test_account.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

// Event documents of one type.
std::vector<nlohmann::json> eventsOf(FirestoreEmulator& fs, const std::string& type) {
  std::vector<nlohmann::json> out;
  nlohmann::json docs = fs.Documents("users/user1/events/");
  for (auto& [path, doc] : docs.items()) {
    if (doc["fields"]["type"]["stringValue"] == type) out.push_back(doc["fields"]);
  }
  return out;
}

}  // namespace

TEST(CrealityEndToEnd, TwoSlotJobSpoolChangeRunOutAndPause) {
  const std::string ip = "127.0.0.68";
  const std::string file = "/usr/data/printer_data/gcodes/cube.gcode";
  TempDir tmp;
  ScopedEnv data{"TAVLO_DATA_DIR", tmp.Path()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv update{"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/manifest.json"};
  ScopedEnv pair{"VARNITEL_PAIR_URL", "http://127.0.0.1:9"};
  setupLogAt(tmp / "tavlo.log");

  CrealitySim sim({ip});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  FirestoreEmulator fs;
  ASSERT_TRUE(fs.Ready());
  fs.ExportEnv();

  writeFile(tmp / "settings.json", R"({"pollActiveSeconds": 0.2, "pollIdleSeconds": 0.3})");
  writeFile(tmp / "dev.json", R"json([{"isInFarm": true, "isMonitored": true, "networkType": "Creality (K1, K1 Max, Ender-3 V3)",
                                   "ipAddress": ")json" + ip + R"json(", "customName": "Atölye K2", "id": "k2-doc"}])json");
  ScopedEnv devList("TAVLO_DEV_PRINTERS_JSON", tmp / "dev.json");
  SupervisorOptions so;
  so.SeenPath = tmp / "seen_events.json";
  so.EventRetryBase = 20ms;
  auto sup = std::make_unique<Supervisor>(loadSettingsFrom(tmp / "settings.json"), so);
  sup->Account().ApplyForTest(fs.IdToken("user1"), "refresh-1", 3600, "user1");
  sup->Start();
  auto card = [&] { return sup->Status()["printers"][0]; };
  ASSERT_EQ(sup->Status()["printers"].size(), 1u);
  EXPECT_EQ(card()["kind"], "Creality");
  ASSERT_TRUE(waitUntil([&] { return card()["status"] == "idle" && card()["colors"].size() == 4; }, 15s)) << card().dump();
  EXPECT_EQ(readFile(tmp / "tavlo.log").find("bu sürümde izlenmiyor"), std::string::npos);

  // The job: 1000 mm from slot 0, then the printer switches to slot 2 for another 500 mm. The
  // simulator sends the slots and the next length in that order on the one connection.
  ASSERT_TRUE(sim.State(ip, {{"state", 1}, {"printFileName", file}, {"printProgress", 0}, {"printJobTime", 0},
                             {"usedMaterialLength", 0}}));
  ASSERT_TRUE(waitUntil([&] { return card()["status"] == "printing"; }, 10s));
  // Polled at the settings' 0.2 s while printing (the default would be 2 s).
  const std::string req = R"({"method":"get","params":{"ReqPrinterPara":1}})";
  int polls = sim.Count(ip, req);
  ASSERT_TRUE(waitUntil([&] { return sim.Count(ip, req) >= polls + 6; }, 3s));
  ASSERT_TRUE(sim.State(ip, {{"usedMaterialLength", 1000}, {"printProgress", 40}, {"printJobTime", 600}}, true));
  ASSERT_TRUE(waitUntil([&] { return card()["grams"] == 3.0; }, 10s)) << card().dump();
  ASSERT_TRUE(sim.Slot(ip, 1, 2, {{"selected", 1}}));
  ASSERT_TRUE(sim.State(ip, {{"usedMaterialLength", 1500}, {"printProgress", 100}, {"printJobTime", 1272}}, false, true));
  ASSERT_TRUE(waitUntil([&] { return card()["grams"] == 4.5; }, 10s)) << card().dump();
  // A live job went into the account while printing.
  ASSERT_TRUE(waitUntil([&] { return !fs.Fields("users/user1/liveJobs/k2-doc").is_null(); }, 10s));
  ASSERT_TRUE(sim.State(ip, {{"state", 2}}));
  ASSERT_TRUE(waitUntil([&] { return eventsOf(fs, "print_finished").size() == 1; }, 15s)) << fs.Documents().dump();
  ASSERT_TRUE(waitUntil([&] {
    auto live = fs.Fields("users/user1/liveJobs/k2-doc");
    return !live.is_null() && live["status"]["stringValue"] == "finished";
  }, 10s)) << fs.Fields("users/user1/liveJobs/k2-doc").dump();

  // A dropped connection brings the whole state again; the finish is not raised twice.
  size_t opened = sim.Opened(ip).size();
  ASSERT_TRUE(sim.Drop(ip, 0.5));
  ASSERT_TRUE(waitUntil([&] { return sim.Opened(ip).size() == opened + 1; }, 15s));
  ASSERT_TRUE(waitUntil([&] { return card()["status"] == "finished"; }, 10s));

  auto doc = eventsOf(fs, "print_finished").at(0);
  EXPECT_EQ(doc["printerId"]["stringValue"], "k2-doc");
  EXPECT_EQ(doc["printerName"]["stringValue"], "Atölye K2");
  EXPECT_EQ(doc["title"]["stringValue"], "Baskı bitti — Atölye K2");
  EXPECT_EQ(doc["body"]["stringValue"], "cube.gcode · 4 g");
  auto job = doc["job"]["mapValue"]["fields"];
  EXPECT_EQ(job["name"]["stringValue"], "cube.gcode");
  EXPECT_EQ(job["status"]["stringValue"], "finished");
  EXPECT_EQ(job["usedGrams"]["doubleValue"], 4.47);
  EXPECT_EQ(job["printSeconds"]["integerValue"], "1272");
  auto fil = job["filaments"]["arrayValue"]["values"];
  ASSERT_EQ(fil.size(), 2u) << job.dump();
  auto f0 = fil[0]["mapValue"]["fields"], f1 = fil[1]["mapValue"]["fields"];
  EXPECT_EQ(f0["slot"]["stringValue"], "0");
  EXPECT_EQ(f0["colorHex"]["stringValue"], "#FF0000");
  EXPECT_EQ(f0["grams"]["doubleValue"], 2.98);
  EXPECT_EQ(f1["slot"]["stringValue"], "2");
  EXPECT_EQ(f1["colorHex"]["stringValue"], "#0000FF");
  EXPECT_EQ(f1["grams"]["doubleValue"], 1.49);
  EXPECT_EQ(f1["index"]["integerValue"], "2");
  auto live = fs.Fields("users/user1/liveJobs/k2-doc");
  EXPECT_EQ(live["usedGrams"]["doubleValue"], 4.47);
  EXPECT_EQ(live["printerName"]["stringValue"], "Atölye K2");
  EXPECT_EQ(live["boxsInfo"]["mapValue"]["fields"]["materialBoxs"]["arrayValue"]["values"].size(), 2u);

  // Another spool in slot 3 (CFS A4): one question which spool it is.
  ASSERT_TRUE(sim.Slot(ip, 1, 3, {{"color", "#0123456"}, {"type", "PETG"}}));
  ASSERT_TRUE(waitUntil([&] { return eventsOf(fs, "spool_changed").size() == 1; }, 15s)) << fs.Documents().dump();
  auto spool = eventsOf(fs, "spool_changed")[0];
  EXPECT_EQ(spool["slot"]["stringValue"], "3");
  EXPECT_EQ(spool["body"]["stringValue"], "Atölye K2 · CFS A4: hangi makarayı taktın? Uygulamada seç.");

  // The next job runs out of filament: one event, however often the printer repeats it.
  ASSERT_TRUE(sim.State(ip, {{"state", 1}, {"printFileName", "/usr/data/printer_data/gcodes/vase.gcode"}, {"materialStatus", 0},
                             {"usedMaterialLength", 10}}));
  ASSERT_TRUE(waitUntil([&] { return card()["file"] == "vase.gcode"; }, 10s));
  ASSERT_TRUE(sim.State(ip, {{"materialStatus", 1}}));
  ASSERT_TRUE(sim.State(ip, {{"materialStatus", 0}}));
  ASSERT_TRUE(sim.State(ip, {{"materialStatus", 1}}));
  ASSERT_TRUE(waitUntil([&] { return eventsOf(fs, "filament_out").size() == 1; }, 15s)) << fs.Documents().dump();
  EXPECT_EQ(eventsOf(fs, "filament_out")[0]["body"]["stringValue"], "vase.gcode");

  // Pause from the Supervisor: the printer gets it and pauses.
  auto m = sup->MonitorFor("K2-DOC");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->Command("pause"));
  ASSERT_TRUE(waitUntil([&] { return sim.PrinterState(ip)["state"] == 5; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return card()["status"] == "idle"; }, 10s));
  EXPECT_EQ(sim.Count(ip, R"({"method":"set","params":{"pause":1}})"), 1);

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(eventsOf(fs, "print_finished").size(), 1u);
  EXPECT_EQ(eventsOf(fs, "spool_changed").size(), 1u);
  EXPECT_EQ(eventsOf(fs, "filament_out").size(), 1u);
  EXPECT_EQ(fs.Documents("users/user1/events/").size(), 3u) << fs.Documents("users/user1/events/").dump();
}

// The simulator as the captured K2 Pro behaves: no slot is ever marked in use, the file list
// carries per-filament weights and a match that crosses slots, "colorMatch" and "same_material"
// (a list of lists) in the box information, the history entry at 0 until the end. The finished
// job must reach the account as one event whose grams are split over the matched slots by the
// file's weights, and the live job must be stored despite the list of lists.
TEST(CrealityEndToEnd, RealK2FourColourJob) {
  const std::string ip = "127.0.0.72";
  const std::string file = "/usr/data/printer_data/gcodes/cube.gcode";
  TempDir tmp;
  ScopedEnv data{"TAVLO_DATA_DIR", tmp.Path()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv update{"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/manifest.json"};
  ScopedEnv pair{"VARNITEL_PAIR_URL", "http://127.0.0.1:9"};
  setupLogAt(tmp / "tavlo.log");

  CrealitySimOptions so{"", true, 10};
  so.RealK2 = true;
  CrealitySim sim({ip}, so);
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  ASSERT_TRUE(sim.Files(ip, nlohmann::json::parse(R"([
      {"path": "/usr/data/printer_data/gcodes/cube.gcode", "name": "cube", "filamentWeight": "29.15, 40.63, 80.31, 57.78",
       "materialUsed": "9694.88,13512.64,26711.89,19217.47", "materialColors": "#FFFFFF;#72A530;#9EA7AE;#FFF014",
       "material": "PLA;PLA;PLA;PLA", "match": "T1A=T1D T1B=T1A T1C=T1C T1D=T1B ", "materialIds": ";;;"},
      {"path": "/usr/data/printer_data/gcodes/vase.gcode", "filamentWeight": "18.44", "match": "T1A=T1B ",
       "materialIds": ""}])")));
  FirestoreEmulator fs;
  ASSERT_TRUE(fs.Ready());
  fs.ExportEnv();

  writeFile(tmp / "settings.json", R"({"pollActiveSeconds": 0.2, "pollIdleSeconds": 0.3})");
  writeFile(tmp / "dev.json",
            R"json([{"isInFarm": true, "isMonitored": true, "networkType": "Creality (K1, K1 Max, Ender-3 V3)",
                                   "ipAddress": ")json" +
                ip + R"json(", "customName": "K2 Pro", "id": "k2-real"}])json");
  ScopedEnv devList("TAVLO_DEV_PRINTERS_JSON", tmp / "dev.json");
  SupervisorOptions opts;
  opts.SeenPath = tmp / "seen_events.json";
  opts.EventRetryBase = 20ms;
  auto sup = std::make_unique<Supervisor>(loadSettingsFrom(tmp / "settings.json"), opts);
  sup->Account().ApplyForTest(fs.IdToken("user1"), "refresh-1", 3600, "user1");
  sup->Start();
  auto card = [&] { return sup->Status()["printers"][0]; };
  ASSERT_TRUE(waitUntil([&] { return card()["status"] == "idle" && card()["colors"].size() == 4; }, 15s))
      << card().dump();

  ASSERT_TRUE(sim.State(
      ip,
      {{"state", 1}, {"printFileName", file}, {"printProgress", 0}, {"printJobTime", 0}, {"usedMaterialLength", 0}}));
  ASSERT_TRUE(waitUntil([&] { return card()["status"] == "printing"; }, 10s));
  // The job's first live job is stored, its box information and all.
  ASSERT_TRUE(waitUntil([&] { return !fs.Fields("users/user1/liveJobs/k2-real").is_null(); }, 15s))
      << readFile(tmp / "tavlo.log");
  // The printer names the job's slots in its box information; none is marked in use.
  auto printing = sim.Call({{"cmd", "get"}, {"ip", ip}});
  for (auto& m : printing["boxes"][1]["materials"]) EXPECT_EQ(m["selected"], 0);
  for (double mm : {10'000.0, 25'000.0, 40'000.0}) {
    ASSERT_TRUE(sim.State(
        ip, {{"usedMaterialLength", mm}, {"printProgress", int(mm / 400)}, {"printJobTime", int(mm / 20)}}, true));
  }
  // 40 m of 1.75 mm filament at 1.24 g/cm³.
  ASSERT_TRUE(waitUntil([&] { return card()["grams"] == 119.3; }, 10s)) << card().dump();
  ASSERT_TRUE(sim.State(ip, {{"state", 2}, {"printProgress", 100}}));
  ASSERT_TRUE(waitUntil([&] { return eventsOf(fs, "print_finished").size() == 1; }, 15s)) << fs.Documents().dump();

  auto doc = eventsOf(fs, "print_finished").at(0);
  EXPECT_EQ(doc["body"]["stringValue"], "cube.gcode · 119 g");
  auto job = doc["job"]["mapValue"]["fields"];
  const double used = job["usedGrams"]["doubleValue"];
  EXPECT_EQ(used, 119.3);
  auto fil = job["filaments"]["arrayValue"]["values"];
  ASSERT_EQ(fil.size(), 4u) << job.dump();
  // Slot by the match (T1A feeds the file's second filament ...), grams by the file's weights.
  const double sum = 29.15 + 40.63 + 80.31 + 57.78;
  const std::vector<std::tuple<std::string, double, std::string>> want = {
      {"0", 40.63, "#FF0000"}, {"1", 57.78, "#00FF00"}, {"2", 80.31, "#0000FF"}, {"3", 29.15, "#FFFFFF"}};
  double total = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    auto f = fil[i]["mapValue"]["fields"];
    EXPECT_EQ(f["slot"]["stringValue"], std::get<0>(want[i])) << f.dump();
    EXPECT_NEAR(f["grams"]["doubleValue"].get<double>(), std::get<1>(want[i]) / sum * used, 0.006) << f.dump();
    EXPECT_EQ(f["colorHex"]["stringValue"], std::get<2>(want[i])) << f.dump();
    EXPECT_EQ(f["material"]["stringValue"], "PLA");
    EXPECT_EQ(f["index"]["integerValue"], std::to_string(i + 1));
    total += f["grams"]["doubleValue"].get<double>();
  }
  EXPECT_NEAR(total, used, 0.02);

  // The live job is in the account, its box information with "same_material" as stored maps.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto live = fs.Fields("users/user1/liveJobs/k2-real");
        return !live.is_null() && live["status"]["stringValue"] == "finished";
      },
      10s))
      << fs.Fields("users/user1/liveJobs/k2-real").dump();
  auto live = fs.Fields("users/user1/liveJobs/k2-real");
  auto same = live["boxsInfo"]["mapValue"]["fields"]["same_material"]["arrayValue"]["values"];
  ASSERT_FALSE(same.empty()) << live.dump();
  EXPECT_EQ(same[0]["mapValue"]["fields"]["3"]["stringValue"], "PLA") << same.dump();
  EXPECT_EQ(live["filaments"]["arrayValue"]["values"].size(), 4u);
  EXPECT_EQ(readFile(tmp / "tavlo.log").find("Firestore yazma hatası"), std::string::npos)
      << readFile(tmp / "tavlo.log");

  // The history, read later, holds the used length; nothing is raised twice.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(eventsOf(fs, "print_finished").size(), 1u);
  EXPECT_EQ(fs.Documents("users/user1/events/").size(), 1u) << fs.Documents("users/user1/events/").dump();
}

namespace {

// The typed fields of a Creality printer document as the phone app writes it.
nlohmann::json printerDoc(const std::string& id, const std::string& ip, const std::string& name) {
  auto text = [](const std::string& v) { return nlohmann::json{{"stringValue", v}}; };
  return {{"id", text(id)},
          {"customName", text(name)},
          {"ipAddress", text(ip)},
          {"networkType", text("Creality (K1, K1 Max, Ender-3 V3)")},
          {"isInFarm", {{"booleanValue", true}}},
          {"isMonitored", {{"booleanValue", true}}}};
}

// The print_finished event documents of one printer in the account.
std::vector<nlohmann::json> finishesOf(TestAccount& account, const std::string& uid, const std::string& printerID) {
  std::vector<nlohmann::json> out;
  const nlohmann::json docs = account.Docs.Documents("users/" + uid + "/events/");
  for (auto& [path, doc] : docs.items()) {
    const auto& f = doc["fields"];
    if (f["type"]["stringValue"] == "print_finished" && f["printerId"]["stringValue"] == printerID) out.push_back(f);
  }
  return out;
}

struct Filament {
  std::string Slot;
  double Grams;
};

std::vector<Filament> filamentsOf(const nlohmann::json& event) {
  std::vector<Filament> out;
  for (auto& v : event["job"]["mapValue"]["fields"]["filaments"]["arrayValue"]["values"]) {
    auto f = v["mapValue"]["fields"];
    out.push_back({f["slot"]["stringValue"], f["grams"]["doubleValue"]});
  }
  return out;
}

}  // namespace

// Six K2 Pros (the simulator's real-K2 mode) print files whose match crosses the slots (or that
// have none), each in one of the sequences that used to go wrong:
//   a  a slot selected from the screen while idle, then the job;
//   b  the file printed to 30 % and stopped, then printed again to the end without a used length;
//   c  paused, then resumed and finished while the printer was unreachable;
//   d  paused, then resumed and finished between two polls, nothing pushed;
//   e  under way when the hub stops, finished while it is down;
//   f  a job without a match that starts while the hub is down: the hub, started again, first
//      hears of the job's slots from the box information, before any state.
// Each ends as exactly one finish event in the account with the grams and slots of its own run;
// the hub started again raises nothing twice.
TEST(CrealityEndToEnd, RightGramsOnTheRightSlotAndNoFinishLost) {
  const std::vector<std::string> ips = {"127.0.0.76", "127.0.0.77", "127.0.0.78", "127.0.0.79", "127.0.0.80", "127.0.0.83"};
  const std::string a = ips[0], b = ips[1], c = ips[2], d = ips[3], e = ips[4], f = ips[5];
  auto idOf = [&](const std::string& ip) { return "k2-" + ip.substr(ip.rfind('.') + 1); };
  const std::string file = "/usr/data/printer_data/gcodes/cube.gcode";
  TempDir tmp;
  ScopedEnv data{"TAVLO_DATA_DIR", tmp.Path()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv update{"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/manifest.json"};
  ScopedEnv pair{"VARNITEL_PAIR_URL", "http://127.0.0.1:9"};
  ScopedEnv relay{"VARNITEL_RELAY_URL", "ws://127.0.0.1:1/"};
  ScopedEnv devList{"TAVLO_DEV_PRINTERS_JSON", std::nullopt};
  setupLogAt(tmp / "tavlo.log");

  TestAccount account;
  ASSERT_TRUE(account.Use());
  const std::string email = "atolye@example.com", password = "sifre-123456";
  const std::string uid = account.Auth.CreateUser(email, password);
  ASSERT_FALSE(uid.empty());
  for (const auto& ip : ips) account.Docs.Put("users/" + uid + "/printers/" + idOf(ip), printerDoc(idOf(ip), ip, "K2 " + ip));

  CrealitySimOptions so{"", true, 10};
  so.RealK2 = true;
  CrealitySim sim(ips, so);
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  const auto files = nlohmann::json::parse(R"([
      {"path": "/usr/data/printer_data/gcodes/cube.gcode", "name": "cube", "filamentWeight": "29.15, 40.63, 80.31, 57.78",
       "materialUsed": "9694.88,13512.64,26711.89,19217.47", "materialColors": "#FFFFFF;#72A530;#9EA7AE;#FFF014",
       "material": "PLA;PLA;PLA;PLA", "match": "T1A=T1D T1B=T1A T1C=T1C T1D=T1B ", "materialIds": ";;;"},
      {"path": "/usr/data/printer_data/gcodes/vase.gcode", "name": "vase", "filamentWeight": "61.2"}])");
  for (const auto& ip : ips) ASSERT_TRUE(sim.Files(ip, files));

  writeFile(tmp / "settings.json", R"({"pollActiveSeconds": 0.2, "pollIdleSeconds": 0.3})");
  auto startHub = [&] {
    SupervisorOptions opts;
    opts.EventRetryBase = 20ms;
    auto sup = std::make_unique<Supervisor>(loadSettingsFrom(tmp / "settings.json"), opts);
    sup->Start();
    EXPECT_TRUE(sup->SignIn(email, password));
    return sup;
  };
  auto sup = startHub();
  auto cardOf = [&](const std::string& ip) {
    const nlohmann::json status = sup->Status();
    for (const auto& c : status["printers"]) {
      if (c["ip"] == ip) return c;
    }
    return nlohmann::json();
  };
  for (const auto& ip : ips) {
    ASSERT_TRUE(waitUntil([&] { return cardOf(ip)["status"] == "idle" && cardOf(ip)["colors"].size() == 4; }, 30s))
        << ip << ": " << sup->Status().dump() << readFile(tmp / "tavlo.log");
  }

  // e starts a job and is 40 % through when the hub stops.
  ASSERT_TRUE(sim.State(e, {{"state", 1}, {"printFileName", file}, {"printProgress", 0}, {"usedMaterialLength", 0}}));
  ASSERT_TRUE(waitUntil([&] { return cardOf(e)["status"] == "printing"; }, 10s));
  ASSERT_TRUE(sim.State(e, {{"printProgress", 40}, {"usedMaterialLength", 16'000}, {"printJobTime", 900}}));
  // The others run their sequences meanwhile.
  const nlohmann::json base = {{"file", file}, {"mm", 40'000}, {"tick", 0.3}};
  auto with = [&](nlohmann::json more) {
    nlohmann::json a = base;
    a.update(more);
    return a;
  };
  ASSERT_TRUE(sim.Scenario(a, "selected_idle", with({{"box", 1}, {"slot", 2}})));
  ASSERT_TRUE(sim.Scenario(b, "same_file_twice", with({{"stopAt", 30}, {"firstMM", 12'000.5}, {"secondMM", 40'000}})));
  ASSERT_TRUE(sim.Scenario(c, "missed_resume", with({{"mode", "dropped"}, {"down", 3}})));
  ASSERT_TRUE(sim.Scenario(d, "missed_resume", with({{"mode", "quiet"}})));
  ASSERT_TRUE(waitUntil([&] { return cardOf(e)["grams"].get<double>() > 47; }, 10s)) << cardOf(e).dump();
  for (const auto& ip : {a, b, c, d}) ASSERT_TRUE(sim.ScenarioDone(ip, 60s)) << ip << ": " << sim.ScenarioState(ip).dump();
  for (const auto& ip : {a, b, c, d}) {
    ASSERT_TRUE(waitUntil([&] { return finishesOf(account, uid, idOf(ip)).size() == 1; }, 30s))
        << ip << ": " << account.Docs.Documents("users/" + uid + "/events/").dump() << readFile(tmp / "tavlo.log");
  }

  // The hub stops with e under way; e finishes while it is down; the hub is started again.
  sup->Jobs().WaitWrittenForTest();
  sup.reset();
  ASSERT_TRUE(sim.State(e, {{"printProgress", 70}, {"usedMaterialLength", 28'000}, {"printJobTime", 1600}}));
  ASSERT_TRUE(sim.State(e, {{"state", 2}, {"printProgress", 100}, {"usedMaterialLength", 40'000}, {"printJobTime", 2300}}));
  ASSERT_TRUE(waitUntil([&] { return sim.Opened(f).size() == sim.CloseCodes(f).size(); }, 10s));
  ASSERT_TRUE(sim.Scenario(f, "mid_job", {{"file", "/usr/data/printer_data/gcodes/vase.gcode"}, {"mm", 20'000},
                                          {"progress", 40}, {"tick", 0.3}}));
  sup = startHub();
  ASSERT_TRUE(waitUntil([&] { return finishesOf(account, uid, idOf(e)).size() == 1; }, 30s))
      << account.Docs.Documents("users/" + uid + "/events/").dump() << readFile(tmp / "tavlo.log");
  ASSERT_TRUE(sim.ScenarioDone(f, 60s)) << sim.ScenarioState(f).dump();
  ASSERT_TRUE(waitUntil([&] { return finishesOf(account, uid, idOf(f)).size() == 1; }, 30s))
      << account.Docs.Documents("users/" + uid + "/events/").dump() << readFile(tmp / "tavlo.log");
  for (const auto& ip : ips) ASSERT_TRUE(waitUntil([&] { return cardOf(ip)["status"] == "finished"; }, 20s)) << ip;

  // f: 20 m from the one slot the box information named while the job ran (not one "main").
  auto vase = finishesOf(account, uid, idOf(f))[0];
  EXPECT_EQ(vase["body"]["stringValue"], "vase.gcode · 60 g");
  auto vaseSlots = filamentsOf(vase);
  ASSERT_EQ(vaseSlots.size(), 1u) << vase.dump();
  EXPECT_EQ(vaseSlots[0].Slot, "0");
  EXPECT_NEAR(vaseSlots[0].Grams, 59.65, 0.01);

  // 40 m of 1.75 mm filament at 1.24 g/cm³ is 119.3 g, split by the file's weights over the slots
  // its match names: never all on the slot selected while idle (a), never the first run's 12 m of
  // history (b would say 36 g).
  const double used = 119.3, sum = 29.15 + 40.63 + 80.31 + 57.78;
  const std::vector<Filament> byMatch = {
      {"0", used * 40.63 / sum}, {"1", used * 57.78 / sum}, {"2", used * 80.31 / sum}, {"3", used * 29.15 / sum}};
  for (const auto& ip : {a, b, c, d, e}) {
    auto events = finishesOf(account, uid, idOf(ip));
    ASSERT_EQ(events.size(), 1u) << ip;
    EXPECT_EQ(events[0]["body"]["stringValue"], "cube.gcode · 119 g") << ip;
    auto fil = filamentsOf(events[0]);
    ASSERT_EQ(fil.size(), byMatch.size()) << ip << ": " << events[0].dump();
    for (size_t i = 0; i < fil.size(); ++i) {
      EXPECT_EQ(fil[i].Slot, byMatch[i].Slot) << ip;
      EXPECT_NEAR(fil[i].Grams, byMatch[i].Grams, 0.06) << ip;
    }
  }
  // Nothing else was raised, and a little later still nothing.
  std::this_thread::sleep_for(1s);
  size_t total = 0;
  const nlohmann::json all = account.Docs.Documents("users/" + uid + "/events/");
  for (auto& [path, doc] : all.items()) {
    total += doc["fields"]["type"]["stringValue"] == "print_finished";
  }
  EXPECT_EQ(total, ips.size()) << account.Docs.Documents("users/" + uid + "/events/").dump();
}
