// The real page in headless Chromium against the real panel server, with canned hub states
// behind it (one server per state). The checks themselves are in page_check.mjs; screenshots of
// the dashboard go to tests/artifacts/.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "cloud/firebase.h"
#include "panel/password.h"
#include "panel_fixture.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

struct Scenario {
  TempDir Dir;
  std::string Host;
  int Port;
  std::shared_ptr<Settings> Store;
  CannedBackend Backend;
  std::mutex OpenedMu;
  std::vector<std::string> Opened;
  std::unique_ptr<PanelServer> Server;

  Scenario(std::string h, std::string setupCode = "")
      : Host(std::move(h)), Port(freePort(Host)), Store(makeSettings(Dir, Host, Port, setupCode)), Backend(Store) {
    PanelOptions opt;
    opt.Show = [] {};
    opt.Quit = [] {};
    opt.OpenURL = [this](const std::string& u) {
      std::lock_guard lk(OpenedMu);
      Opened.push_back(u);
    };
    Server = std::make_unique<PanelServer>(Backend, opt);
    EXPECT_TRUE(Server->Listen());
  }
  std::vector<std::string> OpenedSeen() {
    std::lock_guard lk(OpenedMu);
    return Opened;
  }
  std::string Url() const { return "http://" + Host + ":" + std::to_string(Port) + "/"; }
};

Record printer(const std::string& name, const std::string& status, double progress, int64_t remaining,
               int64_t lastSeen, Record filaments = Record::array(), std::string file = "model.gcode") {
  return Record{{"name", name},           {"kind", "Bambu"},      {"status", status},
                {"progress", progress},   {"file", file},         {"filaments", filaments},
                {"remainingMinutes", remaining}, {"ip", "192.168.1.20"}, {"lastSeen", lastSeen},
                {"grams", 0},             {"colors", Record::array()}};
}

Record richStatus() {
  int64_t t = unixSeconds(now());
  Record fil = Record::array({Record{{"colorHex", "#ff000080"}, {"material", "PLA"}, {"grams", 153.4}},
                              Record{{"colorHex", ""}, {"material", "PETG"}, {"grams", 12.25}},
                              Record{{"colorHex", "red"}, {"material", "TPU"}, {"grams", 7}}});
  Record printers = Record::array({
      printer("Over", "printing", 142.6, 125, t - 30, fil),
      printer("Under", "paused", -3, 45, 0),
      printer("Done", "finished", 100, 0, t - 60, Record::array(), ""),
      printer("Prep", "preparing", 0, 0, t),
      printer("Odd", "calibrating", 0, 0, t),
      printer("Broke", "failed", 10, 0, t),
      printer("Gone", "offline", 0, 0, t - 4000),
  });
  Record events = Record::array({
      Record{{"type", "print_finished"}, {"title", "Baskı bitti"}, {"body", "<img src=x onerror=alert(1)> & 'q'"}, {"created", t - 120}},
      Record{{"type", "hms"}, {"title", "Yazıcı uyarısı"}, {"body", "Nozul"}, {"created", t - 7200}},
      Record{{"type", "spool_changed"}, {"title", "Makara değişti"}, {"body", "AMS 1"}, {"created", t - 3 * 86400}},
  });
  return Record{{"version", "0.9.7"}, {"signedIn", true}, {"email", "ayse@example.com"}, {"printers", printers},
                {"events", events},
                {"update", Record{{"version", "0.9.9"}, {"url", "https://downloads.example/VarnitelHub.msi"},
                                  {"command", ""}, {"notes", "Kamera düzeltmeleri <b>"}}},
                {"remote", Record{{"control", true}, {"camera", false}}}};
}

// Two Creality printers as their monitor's summary gives them: a K2 printing from two
// filament-system slots (entries with index and slot), and a K1 SE without filament system whose
// paused job shows as idle, its grams in one entry without colour or material.
Record crealityStatus() {
  int64_t t = unixSeconds(now());
  Record k2 = {{"name", "K2 Atölye"}, {"kind", "Creality"}, {"ip", "192.168.1.31"}, {"status", "printing"},
               {"progress", 47.0}, {"file", "cube.gcode"}, {"grams", 4.5},
               {"colors", Record::array({"#FF0000", "#0000FF", "#FFFFFF"})},
               {"filaments", Record::array({Record{{"index", 1}, {"material", "PLA"}, {"colorHex", "#FF0000"}, {"grams", 3.0}, {"slot", "0"}},
                                            Record{{"index", 2}, {"material", "PETG"}, {"colorHex", "#0000FF"}, {"grams", 1.5}, {"slot", "2"}}})},
               {"remainingMinutes", 83}, {"lastSeen", t - 5}};
  Record k1 = {{"name", "K1 SE"}, {"kind", "Creality"}, {"ip", "192.168.1.32"}, {"status", "idle"},
               {"progress", 58.0}, {"file", "Meta.gcode"}, {"grams", 6.0}, {"colors", Record::array()},
               {"filaments", Record::array({Record{{"colorHex", ""}, {"material", ""}, {"grams", 6.0}}})},
               {"remainingMinutes", 0}, {"lastSeen", t - 2}};
  return Record{{"version", "0.9.7"}, {"signedIn", true}, {"email", "a@b.c"}, {"printers", Record::array({k2, k1})},
                {"events", Record::array()}, {"update", nullptr}, {"remote", Record{{"control", true}, {"camera", true}}}};
}

Record signedOut() {
  return Record{{"version", "0.9.7"}, {"signedIn", false}, {"email", ""}, {"printers", Record::array()},
                {"events", Record::array()}, {"update", nullptr}, {"remote", Record{{"control", true}, {"camera", true}}}};
}

}  // namespace

TEST(PanelPage, InChromium) {
  Scenario dashboard("127.0.0.1"), empty("127.0.0.1"), online("127.0.0.1"), setup("127.0.0.44", "135790"),
      lan("127.0.0.45"), pairing("127.0.0.1"), unavailable("127.0.0.1"), expired("127.0.0.1"),
      unconfigured("127.0.0.1"), creality("127.0.0.1");
  dashboard.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = richStatus(); });
  dashboard.Backend.Set([&](CannedBackend& b) { b.UpdateAnswer = "https://downloads.example/VarnitelHub.msi"; });
  empty.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = Record{{"version", "0.9.7"}, {"signedIn", true}, {"email", "a@b.c"},
                                {"printers", Record::array()}, {"events", Record::array()}, {"update", nullptr}}; });
  online.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = Record{{"version", "0.9.7"}, {"signedIn", true}, {"email", "a@b.c"},
                                 {"printers", Record::array({printer("A", "idle", 0, 0, unixSeconds(now()))})},
                                 {"events", Record::array()}, {"update", nullptr}}; });
  setup.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = empty.Backend.StatusAnswer; });
  lan.Store->Update([](SettingsData& d) { d.PanelPasswordHash = hashPassword("dogru-sifre"); });
  lan.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = richStatus(); });
  lan.Backend.Set([&](CannedBackend& b) { b.UpdateAnswer = "https://downloads.example/VarnitelHub.msi"; });
  pairing.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = signedOut(); });
  pairing.Backend.Set([&](CannedBackend& b) { b.SignInResult = std::unexpected(Error{"E-posta veya şifre hatalı.", kAuthError}); });
  pairing.Backend.Set([&](CannedBackend& b) { b.PairAnswer = Record{{"state", "pending"}, {"code", "12345678"}, {"expiresIn", 590},
                                {"qr", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\"><path d=\"M4 4h1v1h-1z\"/></svg>"}}; });
  unavailable.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = signedOut(); });
  unavailable.Backend.Set([&](CannedBackend& b) { b.PairAnswer = Record{{"state", "unavailable"}}; });
  expired.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = signedOut(); });
  expired.Backend.Set([&](CannedBackend& b) { b.PairAnswer = Record{{"state", "expired"}, {"error", "Kodun süresi doldu. Yeni kod alın."}}; });

  unconfigured.Backend.Set([&](CannedBackend& b) {
    b.StatusAnswer = signedOut();
    b.AccountProblemAnswer = kNoAccountProject;
  });

  creality.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = crealityStatus(); });

  Record urls = {{"dashboard", dashboard.Url()}, {"empty", empty.Url()},     {"online", online.Url()},
                 {"setup", setup.Url()},         {"lan", lan.Url()},         {"pairing", pairing.Url()},
                 {"unavailable", unavailable.Url()}, {"expired", expired.Url()},
                 {"unconfigured", unconfigured.Url()}, {"creality", creality.Url()}};
  std::string artifacts = sourcePath("tests/artifacts");
  ChildProcess node({"node", sourcePath("tests/panel/page_check.mjs")},
                    {{"PANEL_URLS", urls.dump()}, {"ARTIFACTS", artifacts},
                     {"NODE_PATH", sourcePath("tests/node_modules")}});
  auto code = node.Wait(180s);
  std::string out = node.Output();
  ASSERT_TRUE(code.has_value()) << out;
  EXPECT_EQ(*code, 0) << out;

  EXPECT_EQ(dashboard.OpenedSeen(), std::vector<std::string>{"https://downloads.example/VarnitelHub.msi"});
  EXPECT_TRUE(lan.OpenedSeen().empty()) << "a LAN panel never opens a browser on the hub";
  EXPECT_EQ(unavailable.Backend.PairStarts, 0) << "no new code while the service is unavailable";
  EXPECT_GE(expired.Backend.PairStarts, 1);
  EXPECT_EQ(unconfigured.Backend.PairStarts, 0) << "no pairing tried without an account project";
  EXPECT_TRUE(unconfigured.Backend.SignInsSeen().empty()) << "no sign-in tried without an account project";
  EXPECT_TRUE(std::filesystem::exists(artifacts + "/dashboard-light.png"));
  EXPECT_TRUE(std::filesystem::exists(artifacts + "/dashboard-dark.png"));
  EXPECT_TRUE(std::filesystem::exists(artifacts + "/creality-cards.png"));
  EXPECT_FALSE(setup.Store->Get().PanelPasswordHash.empty());
}
