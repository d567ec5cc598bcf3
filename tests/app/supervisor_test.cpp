#include <gtest/gtest.h>

#include <future>

#include <condition_variable>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "app/desktop_adapter.h"
#include "app/supervisor.h"
#include "cloud/event_hub.h"
#include "cloud/firebase.h"
#include "support/hub_folder.h"
#include "support/test_account.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

// Records what the Supervisor asks of its monitors.
struct MonitorLog {
  std::mutex Mu;
  std::vector<std::string> Calls;  // "start KEY", "stop KEY", "set KEY NAME"
  void Add(std::string s) {
    std::lock_guard l(Mu);
    Calls.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(Mu);
    return std::exchange(Calls, {});
  }
};

// Holds callers of Summary until opened, as a monitor busy stopping its session holds its lock.
struct Gate {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Open = true;
  void Set(bool open) {
    std::lock_guard l(Mu);
    Open = open;
    Cv.notify_all();
  }
};

class FakeMonitor : public Monitor {
 public:
  Gate* Stuck = nullptr;
  FakeMonitor(PrinterInfo p, MonitorLog* log, std::string status) : p_(std::move(p)), log_(log), status_(std::move(status)) {}
  Result<> Command(const std::string&) override { return {}; }
  PrinterInfo Printer() override {
    std::lock_guard l(mu_);
    return p_;
  }
  void SetPrinter(const PrinterInfo& p) override {
    std::lock_guard l(mu_);
    p_ = p;
    log_->Add("set " + p.Key() + " " + p.Name);
  }
  Result<std::string> Snapshot() override { return fail("desteklenmiyor"); }
  void Start() override { log_->Add("start " + Printer().Key()); }
  void Stop() override { log_->Add("stop " + Printer().Key()); }
  Record Summary() override {
    if (Stuck) {
      std::unique_lock l(Stuck->Mu);
      Stuck->Cv.wait(l, [&] { return Stuck->Open; });
    }
    PrinterSummary s;
    s.Name = Printer().Name;
    s.Kind = "Bambu";
    s.IP = Printer().IP;
    s.Status = status_;
    return s.ToRecord();
  }

 private:
  std::mutex mu_;
  PrinterInfo p_;
  MonitorLog* log_;
  std::string status_;
};

PrinterInfo bambu(std::string serial, std::string name, std::string ip = "10.0.0.1", std::string code = "c0de") {
  PrinterInfo p;
  p.ID = "id-" + serial;
  p.Name = std::move(name);
  p.Kind = "bambu";
  p.IP = std::move(ip);
  p.AccessCode = std::move(code);
  p.Serial = std::move(serial);
  return p;
}

class SupervisorTest : public testing::Test {
 protected:
  std::unique_ptr<Supervisor> make(SupervisorOptions opt = {}) {
    opt.MakeMonitor = [this](const PrinterInfo& p, EventSink*, const SettingsData&) {
      auto m = std::make_shared<FakeMonitor>(p, &log_, p.Name.starts_with("on") ? "printing" : "offline");
      m->Stuck = &stuck_;
      return m;
    };
    opt.SeenPath = tmp_ / "seen_events.json";
    settings_ = loadSettingsFrom(tmp_ / "settings.json");
    return std::make_unique<Supervisor>(settings_, std::move(opt));
  }

  HubFolder hub_;
  const TempDir& tmp_ = hub_.Dir;
  ScopedEnv relay_{"VARNITEL_RELAY_URL", "ws://127.0.0.1:9/v1/relay"};
  std::shared_ptr<Settings> settings_;
  MonitorLog log_;
  Gate stuck_;
};

}  // namespace

TEST_F(SupervisorTest, ApplyKeepsReplacesAndStops) {
  auto sup = make();
  sup->Apply({bambu("S1", "A"), bambu("S2", "B")});
  auto calls = log_.Take();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"start bambu:S1", "start bambu:S2"}));

  // The same list again: nothing stops or starts; every monitor gets its record.
  sup->Apply({bambu("S1", "A"), bambu("S2", "B renamed")});
  calls = log_.Take();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"set bambu:S1 A", "set bambu:S2 B renamed"}));

  // A new access code or address replaces the monitor under the same key; a missing one stops.
  sup->Apply({bambu("S1", "A", "10.0.0.1", "new-code")});
  calls = log_.Take();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"start bambu:S1", "stop bambu:S1", "stop bambu:S2"}));
  sup->Apply({bambu("S1", "A", "10.0.0.9", "new-code")});
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"stop bambu:S1", "start bambu:S1"}));
}

// The tray asks for the hub's state on the desktop loop's thread: while a monitor is busy (its
// lock held, as when its session is being stopped) the answer still comes at once, from the copy
// the hub keeps, and follows the hub again once the monitor is free.
TEST_F(SupervisorTest, DesktopStateNeverWaitsForAMonitor) {
  auto sup = make();
  sup->Apply({bambu("S1", "on-A"), bambu("S2", "B")});
  SupervisorDesktop desk(*sup, 50ms);
  ASSERT_TRUE(waitUntil([&] { return desk.State().Total == 2; }, 10s));
  EXPECT_EQ(desk.State().Online, 1);
  stuck_.Set(false);
  auto asked = std::async(std::launch::async, [&] { return desk.State(); });
  bool answered = asked.wait_for(5s) == std::future_status::ready;
  stuck_.Set(true);
  EXPECT_TRUE(answered) << "the desktop's thread waited for a monitor";
  EXPECT_EQ(asked.get().Total, 2);
  sup->Apply({bambu("S1", "on-A")});
  EXPECT_TRUE(waitUntil([&] { return desk.State().Total == 1; }, 10s));
}

TEST_F(SupervisorTest, DuplicateKeysMakeOneMonitorAndTheLogNamesBoth) {
  auto sup = make();
  PrinterInfo a = bambu("", "Birinci", "10.0.0.7"), b = bambu("", "İkinci", "10.0.0.7");
  a.Kind = b.Kind = "creality";
  b.ID = "other";
  sup->Apply({a, b});
  EXPECT_EQ(sup->PrinterCounts(), std::make_pair(1, 0));
  EXPECT_EQ(sup->WatchedIDs(), std::vector<std::string>{"other"});
  EXPECT_NE(readFile(tmp_ / "tavlo.log").find("İzlenen yazıcı: 1 (Birinci, İkinci)"), std::string::npos);
}

TEST_F(SupervisorTest, MonitorForIgnoresCaseBeyondASCII) {
  auto sup = make();
  PrinterInfo p = bambu("S1", "A");
  p.ID = "Yazıcı-ÇAĞ-Σ";
  sup->Apply({p});
  EXPECT_NE(sup->MonitorFor("yazıcı-çağ-σ"), nullptr);
  EXPECT_NE(sup->MonitorFor("YAZıCı-çağ-ς"), nullptr);
  EXPECT_EQ(sup->MonitorFor("yazici-cag-σ"), nullptr);
  EXPECT_EQ(sup->MonitorFor(""), nullptr);
}

TEST_F(SupervisorTest, StatusRecord) {
  auto sup = make();
  sup->Apply({bambu("S1", "zeta"), bambu("S2", "on Alfa"), bambu("S3", "Beta")});
  Event e;
  e.Type = "print_finished";
  e.PrinterName = "zeta";
  e.Body = "benchy · 12 g";
  e.Created = SysClock::from_time_t(1700000000);
  sup->Hub().Emit(e);
  settings_->Update([](SettingsData& d) {
    d.Email = "ayse@example.com";
    d.DisableRemoteCamera = true;
  });
  Record st = sup->Status();
  EXPECT_EQ(st["version"], "0.9.7");
  EXPECT_EQ(st["signedIn"], false);
  EXPECT_EQ(st["email"], "ayse@example.com");
  ASSERT_TRUE(st.contains("update"));
  EXPECT_TRUE(st["update"].is_null());
  EXPECT_EQ(st["remote"], (Record{{"control", true}, {"camera", false}}));
  std::vector<std::string> names;
  for (auto& p : st["printers"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "on Alfa", "zeta"}));
  ASSERT_EQ(st["events"].size(), 1u);
  EXPECT_EQ(st["events"][0], (Record{{"type", "print_finished"}, {"title", "Baskı bitti — zeta"},
                                     {"body", "benchy · 12 g"}, {"created", 1700000000}}));
  settings_->Update([](SettingsData& d) { d.Language = "en"; });
  EXPECT_EQ(sup->Status()["events"][0]["title"], "Print finished — zeta");
  EXPECT_EQ(sup->PrinterCounts(), std::make_pair(3, 1));
}

TEST_F(SupervisorTest, DevelopmentList) {
  writeFile(tmp_ / "dev.json", R"json([
    {"isInFarm": true, "isMonitored": true, "networkType": "Bambu Lab (MQTT)", "ipAddress": "127.0.0.31",
     "accessCode": "12345678", "serialNumber": "SIM1", "customName": "Sim 1", "id": "p1"},
    {"isInFarm": true, "isMonitored": true, "networkType": "Bambu Lab (MQTT)", "ipAddress": "127.0.0.32",
     "accessCode": "12345678", "serialNumber": "SIM2", "customName": "Sim 2", "id": "p2"},
    {"isMonitored": true, "networkType": "Bambu Lab (MQTT)", "ipAddress": "127.0.0.33",
     "accessCode": "12345678", "serialNumber": "SIM3", "customName": "Not in farm"}])json");
  {
    ScopedEnv devList("TAVLO_DEV_PRINTERS_JSON", tmp_ / "dev.json");
    auto sup = make();
    sup->Start();
    Record st = sup->Status();
    EXPECT_EQ(st["signedIn"], true);
    ASSERT_EQ(st["printers"].size(), 2u);
    EXPECT_EQ(st["printers"][0]["status"], "offline");
    EXPECT_EQ(st["printers"][0]["lastSeen"], 0);
  }
  for (const char* content : {"", "{not json", "{\"a\": 1}"}) {
    writeFile(tmp_ / "dev.json", content);
    ScopedEnv devList("TAVLO_DEV_PRINTERS_JSON", tmp_ / "dev.json");
    auto sup = make();
    sup->Start();
    EXPECT_EQ(sup->Status()["printers"].size(), 0u) << content;
    EXPECT_EQ(sup->Status()["signedIn"], true);
  }
  ScopedEnv missing("TAVLO_DEV_PRINTERS_JSON", tmp_ / "missing.json");
  auto sup = make();
  sup->Start();
  EXPECT_EQ(sup->PrinterCounts().first, 0);
}

// The account path end to end: sign-in against the Auth emulator, printer, spool and
// filament-type documents in the Cloud Firestore emulator, the hub record, sign-out.
TEST_F(SupervisorTest, AccountPrintersHeartbeatAndSignOut) {
  TestAccount account;
  ASSERT_TRUE(account.Use());
  FirestoreEmulator& fs = account.Docs;
  std::string uid = account.Auth.CreateUser("ayse@example.com", "gizli-sifre-1");
  ASSERT_FALSE(uid.empty());
  auto str = [](const std::string& s) { return nlohmann::json{{"stringValue", s}}; };
  auto boolean = [](bool b) { return nlohmann::json{{"booleanValue", b}}; };
  std::string base = "users/" + uid;
  fs.Put(base + "/printers/doc1", {{"isInFarm", boolean(true)}, {"isMonitored", boolean(true)},
                                   {"networkType", str("Bambu Lab (MQTT)")}, {"ipAddress", str("127.0.0.35")},
                                   {"accessCode", str("12345678")}, {"serialNumber", str("SN1")},
                                   {"customName", str("Atölye")}, {"loadedSpoolId", str("sp1")}});
  fs.Put(base + "/printers/doc2", {{"isInFarm", boolean(true)}, {"isMonitored", boolean(false)},
                                   {"networkType", str("Bambu Lab (MQTT)")}, {"ipAddress", str("127.0.0.36")},
                                   {"accessCode", str("1")}, {"serialNumber", str("SN2")}});
  fs.Put(base + "/spools/sp1", {{"id", str("sp1")}, {"filamentTypeId", str("ft1")}});
  fs.Put(base + "/filamentTypes/ft1", {{"id", str("ft1")}, {"density", nlohmann::json{{"doubleValue", 1.27}}},
                                        {"diameter", nlohmann::json{{"integerValue", "3"}}}});

  SupervisorOptions opt;
  opt.HeartbeatFirst = 100ms;
  opt.HeartbeatEvery = 300ms;
  opt.Relay.FirestoreAfter = 200ms;
  auto sup = make(opt);
  sup->Start();
  EXPECT_EQ(sup->Status()["signedIn"], false);
  EXPECT_EQ(sup->PrinterCounts().first, 0);

  auto bad = sup->SignIn("ayse@example.com", "yanlis-sifre");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, kAuthError);

  ASSERT_TRUE(sup->SignIn("ayse@example.com", "gizli-sifre-1"));
  EXPECT_EQ(settings_->Get().Uid, uid);
  EXPECT_EQ(settings_->Get().Email, "ayse@example.com");
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"start bambu:SN1"});
  auto m = sup->MonitorFor("DOC1");
  ASSERT_NE(m, nullptr);
  EXPECT_DOUBLE_EQ(m->Printer().Density, 1.27);
  EXPECT_DOUBLE_EQ(m->Printer().Diameter, 3);
  EXPECT_EQ(sup->Status()["signedIn"], true);

  // The relay is not connected, so the hub record goes into the account.
  std::string hubPath = base + "/meta/hub_" + settings_->Get().DeviceId;
  // A beat may go out between the sign-in and the first printer list; wait for one after it.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto ids = fs.Fields(hubPath);
        return ids.is_object() && ids.value("/printerIds/arrayValue/values/0/stringValue"_json_pointer, "") == "doc1";
      },
      10s));
  auto hubDoc = fs.Fields(hubPath);
  EXPECT_EQ(hubDoc["kind"]["stringValue"], "hub");
  EXPECT_EQ(hubDoc["version"]["stringValue"], "0.9.7");
  EXPECT_EQ(hubDoc["printerIds"]["arrayValue"]["values"][0]["stringValue"], "doc1");
  EXPECT_TRUE(hubDoc["lastSeen"].contains("timestampValue"));

  // A query failure leaves the monitors as they are.
  fs.Fault(500, 1, 0, ":runQuery");
  sup->ReloadPrinters();
  EXPECT_EQ(sup->PrinterCounts().first, 1);
  EXPECT_NE(readFile(tmp_ / "tavlo.log").find("Yazıcı listesi alınamadı: Firestore sorgu hatası 500"), std::string::npos);
  // So does a 200 that is not a list of printers: a proxy's page, an answer cut short, an
  // object, a list of junk, one past the read limit.
  const std::string cutShort = R"([{"document":{"name":"projects/p/databases/(default)/documents/users/u/printers/doc1","fi)";
  for (const std::string& body : {std::string("<html>Wi-Fi giriş sayfası</html>"), cutShort, std::string(R"({"documents":[]})"),
                                  std::string("[1,\"x\",null]"), "[" + std::string(Firebase::kDocumentAnswerMax, ' ') + "]"}) {
    fs.CannedAnswer(200, body, 1, ":runQuery");
    sup->ReloadPrinters();
    EXPECT_EQ(sup->PrinterCounts().first, 1) << body.substr(0, 60);
  }
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_NE(readFile(tmp_ / "tavlo.log").find("Yazıcı listesi alınamadı: Firestore yanıtı okunamadı"), std::string::npos);
  // A readable empty list is a list: it stops the monitor; the next read brings it back.
  fs.CannedAnswer(200, R"([{"readTime":"2027-01-04T10:00:00.000001Z","done":true}])", 1, ":runQuery");
  sup->ReloadPrinters();
  EXPECT_EQ(sup->PrinterCounts().first, 0);
  sup->ReloadPrinters();
  EXPECT_EQ(sup->PrinterCounts().first, 1);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"stop bambu:SN1", "start bambu:SN1"}));

  sup->SignOut();
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"stop bambu:SN1"});
  EXPECT_EQ(settings_->Get().Uid, "");
  EXPECT_EQ(settings_->Get().Email, "ayse@example.com");
  EXPECT_EQ(sup->Status()["signedIn"], false);
  // Signed out: no more hub records.
  fs.Reset();
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(fs.Fields(hubPath).is_null());

  // The session survives a restart of the hub object.
  ASSERT_TRUE(sup->SignIn("ayse@example.com", "gizli-sifre-1"));
  sup.reset();
  auto again = make();
  again->Start();
  EXPECT_EQ(again->Status()["signedIn"], true);
  EXPECT_EQ(settings_->Get().Uid, uid);
}

TEST_F(SupervisorTest, NoHubRecordWhileTheRelayMayStillComeUp) {
  FirestoreEmulator fs;
  ASSERT_TRUE(fs.Use());
  SupervisorOptions opt;
  opt.HeartbeatFirst = 50ms;
  opt.HeartbeatEvery = 100ms;
  opt.Relay.FirestoreAfter = 60s;
  auto sup = make(opt);
  sup->Start();
  sup->Account().ApplyForTest(fs.IdToken("u1"), "refresh", 3600, "u1");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fs.Documents("users/u1/meta/").empty());
}

// The printer list is fetched again every RefreshEvery (30 minutes in the program): printers
// added or removed in the account meanwhile are started and stopped without a restart.
TEST_F(SupervisorTest, PrinterListIsRefreshedPeriodically) {
  TestAccount account;
  ASSERT_TRUE(account.Use());
  FirestoreEmulator& fs = account.Docs;
  std::string uid = account.Auth.CreateUser("ayse@example.com", "gizli-sifre-1");
  ASSERT_FALSE(uid.empty());
  auto str = [](const std::string& s) { return nlohmann::json{{"stringValue", s}}; };
  auto printerDoc = [&](const std::string& serial, const std::string& ip) {
    return nlohmann::json{{"isInFarm", nlohmann::json{{"booleanValue", true}}},
                          {"isMonitored", nlohmann::json{{"booleanValue", true}}},
                          {"networkType", str("Bambu Lab (MQTT)")}, {"ipAddress", str(ip)},
                          {"accessCode", str("12345678")}, {"serialNumber", str(serial)}};
  };
  std::string base = "users/" + uid;
  fs.Put(base + "/printers/doc1", printerDoc("SN1", "127.0.0.35"));

  SupervisorOptions opt;
  opt.RefreshEvery = 300ms;
  auto sup = make(opt);
  sup->Start();
  ASSERT_TRUE(sup->SignIn("ayse@example.com", "gizli-sifre-1"));
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"start bambu:SN1"});

  fs.Put(base + "/printers/doc3", printerDoc("SN3", "127.0.0.37"));
  std::vector<std::string> calls;
  ASSERT_TRUE(waitUntil([&] {
    for (auto& c : log_.Take()) calls.push_back(c);
    return std::find(calls.begin(), calls.end(), "start bambu:SN3") != calls.end();
  }, 10s));
  EXPECT_EQ(sup->PrinterCounts().first, 2);

  fs.Reset();  // doc1 removed from the account
  fs.Put(base + "/printers/doc3", printerDoc("SN3", "127.0.0.37"));
  calls.clear();
  ASSERT_TRUE(waitUntil([&] {
    for (auto& c : log_.Take()) calls.push_back(c);
    return std::find(calls.begin(), calls.end(), "stop bambu:SN1") != calls.end();
  }, 10s));
  EXPECT_EQ(sup->PrinterCounts().first, 1);
}
