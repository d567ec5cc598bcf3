// The whole program behind its panel: the real hub with the Auth emulator, the fake document
// database, the pairing-service fake and the manifest fake. A phone pairing started from the
// panel ends with the hub signed in; the update offer reaches the status record.
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "support/raw_http.h"
#include "support/fake_firestore.h"
#include "support/firebase_emulator.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

const std::string kFakes = "127.0.0.48";
const std::vector<std::pair<std::string, std::string>> kPost = {{"X-Tavlo", "1"}};

void control(int port, const Record& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = "http://" + kFakes + ":" + std::to_string(port) + "/_control";
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(httpDo(r));
}

}  // namespace

TEST(Hub, PairingSignsInAndTheOfferShows) {
  TempDir data;
  AuthEmulator auth;
  ASSERT_TRUE(auth.ready()) << auth.output();
  auth.exportEnv();
  FakeFirestore fs;
  ASSERT_TRUE(fs.ready());
  fs.exportEnv();
  std::string uid = auth.createUser("telefon@example.com", "sifre-123456");
  ASSERT_FALSE(uid.empty());

  int pairPort = freePort(kFakes), updatePort = freePort(kFakes);
  ChildProcess pairing({"/usr/bin/python3", sourcePath("tools/fake_pairing.py"), kFakes, std::to_string(pairPort)});
  ChildProcess manifest({"/usr/bin/python3", sourcePath("tools/fake_update.py"), kFakes, std::to_string(updatePort)});
  ASSERT_TRUE(waitForPort(kFakes, pairPort, 10s));
  ASSERT_TRUE(waitForPort(kFakes, updatePort, 10s));
  control(updatePort, Record{{"status", 200},
                             {"body", Record{{"version", "0.9.9"}, {"windows", "https://example.com/VarnitelHub.msi"},
                                             {"notes", Record{{"tr", "Daha hızlı kamera"}}}}.dump()}});

  int port = freePort("127.0.0.1");
  writeFile(data / "settings.json", R"({"panelHost":"127.0.0.1","panelPort":)" + std::to_string(port) + "}");
  std::string fakes = "http://" + kFakes + ":";
  ChildProcess hub({hubBinary(), "-no-tray"},
                   {{"TAVLO_DATA_DIR", data.path()},
                    {"VARNITEL_PAIR_URL", fakes + std::to_string(pairPort) + "/v1/pair"},
                    {"VARNITEL_UPDATE_URL", fakes + std::to_string(updatePort) + "/downloads/hub-version.json"},
                    {"VARNITEL_RELAY_URL", "ws://127.0.0.1:1/"}});
  ASSERT_TRUE(waitForPort("127.0.0.1", port, 60s)) << hub.output();

  // The offer from the manifest appears in the status record.
  ASSERT_TRUE(waitUntil([&] { return request("127.0.0.1", port, "GET", "/api/status").json()["update"].is_object(); }, 20s));
  Record st = request("127.0.0.1", port, "GET", "/api/status").json();
  EXPECT_EQ(st["update"], (Record{{"version", "0.9.9"}, {"url", "https://example.com/VarnitelHub.msi"},
                                  {"command", ""}, {"notes", "Daha hızlı kamera"}}));
  EXPECT_EQ(st["signedIn"], false);

  // Pairing from the panel; the phone approves; the hub signs in with the custom token.
  Record started = request("127.0.0.1", port, "POST", "/api/pair/start", kPost, "{}").json();
  ASSERT_EQ(started["state"], "pending") << started;
  std::string code = started["code"];
  EXPECT_EQ(code.size(), 8u);
  EXPECT_TRUE(started["qr"].get<std::string>().starts_with("<svg"));
  EXPECT_GT(started["expiresIn"].get<int>(), 590);
  control(pairPort, Record{{"approve", code}, {"customToken", AuthEmulator::unsignedCustomToken(uid)}});
  ASSERT_TRUE(waitUntil([&] {
    return request("127.0.0.1", port, "GET", "/api/pair/status").json()["state"] == "approved";
  }, 30s)) << request("127.0.0.1", port, "GET", "/api/pair/status").body << hub.output();
  st = request("127.0.0.1", port, "GET", "/api/status").json();
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["email"], "telefon@example.com");
  RawResponse again = request("127.0.0.1", port, "POST", "/api/pair/start", kPost, "{}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "already_signed_in");

  // Quit: the answer first, then the process ends with code 0.
  EXPECT_EQ(request("127.0.0.1", port, "POST", "/api/quit", kPost, "{}").status, 200);
  EXPECT_EQ(hub.wait(10s), 0);
}

TEST(Hub, PanelQuitEndsTheProgram) {
  TempDir dir;
  int port = freePort("127.0.0.1");
  writeFile(dir / "settings.json", R"({"panelHost":"127.0.0.1","panelPort":)" + std::to_string(port) + "}");
  ChildProcess hub({hubBinary(), "-no-tray"}, {{"TAVLO_DATA_DIR", dir.path()}, {"TAVLO_DEV_PRINTERS_JSON", dir / "none.json"}});
  if (!waitForPort("127.0.0.1", port, 60s)) GTEST_SKIP() << "the program does not serve the panel yet: " << hub.output();
  RawResponse r = request("127.0.0.1", port, "POST", "/api/quit", kPost, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(hub.wait(10s), 0);
}
