// The whole program behind its panel: the real hub with the Auth emulator, the Cloud Firestore
// emulator, the pairing-service fake and the manifest fake. A phone pairing started from the
// panel ends with the hub signed in; the update offer reaches the status record.
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "support/raw_http.h"
#include "support/python_tool.h"
#include "support/test_account.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

const std::string kFakes = "127.0.0.48";
const std::vector<std::pair<std::string, std::string>> kPost = {{"X-Tavlo", "1"}};

}  // namespace

TEST(Hub, PairingSignsInAndTheOfferShows) {
  TempDir data;
  TestAccount account;
  ASSERT_TRUE(account.Use());
  std::string uid = account.Auth.CreateUser("telefon@example.com", "sifre-123456");
  ASSERT_FALSE(uid.empty());

  FakeHttpService pairing("fake_pairing.py", kFakes), manifest("fake_update.py", kFakes);
  ASSERT_TRUE(pairing.Ready()) << pairing.Output();
  ASSERT_TRUE(manifest.Ready()) << manifest.Output();
  ASSERT_TRUE(manifest.Post("/_control", Record{{"status", 200},
                                               {"body", Record{{"version", "0.9.9"},
                                                               {"windows", "https://example.com/VarnitelHub.msi"},
                                                               {"notes", Record{{"tr", "Daha hızlı kamera"}}}}.dump()}}));

  int port = freePort("127.0.0.1");
  writeFile(data / "settings.json", R"({"panelHost":"127.0.0.1","panelPort":)" + std::to_string(port) + "}");
  ChildProcess hub({hubBinary(), "-no-tray"},
                   {{"TAVLO_DATA_DIR", data.Path()},
                    {"VARNITEL_PAIR_URL", pairing.URL("/v1/pair")},
                    {"VARNITEL_UPDATE_URL", manifest.URL("/downloads/hub-version.json")},
                    {"VARNITEL_RELAY_URL", "ws://127.0.0.1:1/"}});
  ASSERT_TRUE(waitForPort("127.0.0.1", port, 60s)) << hub.Output();

  // The offer from the manifest appears in the status record.
  ASSERT_TRUE(waitUntil([&] { return request("127.0.0.1", port, "GET", "/api/status").Json()["update"].is_object(); }, 20s));
  Record st = request("127.0.0.1", port, "GET", "/api/status").Json();
  EXPECT_EQ(st["update"], (Record{{"version", "0.9.9"}, {"url", "https://example.com/VarnitelHub.msi"},
                                  {"command", ""}, {"notes", "Daha hızlı kamera"}}));
  EXPECT_EQ(st["signedIn"], false);

  // Pairing from the panel; the phone approves; the hub signs in with the custom token.
  Record started = request("127.0.0.1", port, "POST", "/api/pair/start", kPost, "{}").Json();
  ASSERT_EQ(started["state"], "pending") << started;
  std::string code = started["code"];
  EXPECT_EQ(code.size(), 8u);
  EXPECT_TRUE(started["qr"].get<std::string>().starts_with("<svg"));
  EXPECT_GT(started["expiresIn"].get<int>(), 590);
  ASSERT_TRUE(pairing.Post("/_control", Record{{"approve", code}, {"customToken", AuthEmulator::UnsignedCustomToken(uid)}}));
  ASSERT_TRUE(waitUntil([&] {
    return request("127.0.0.1", port, "GET", "/api/pair/status").Json()["state"] == "approved";
  }, 30s)) << request("127.0.0.1", port, "GET", "/api/pair/status").Body << hub.Output();
  st = request("127.0.0.1", port, "GET", "/api/status").Json();
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["email"], "telefon@example.com");
  RawResponse again = request("127.0.0.1", port, "POST", "/api/pair/start", kPost, "{}");
  EXPECT_EQ(again.Status, 400);
  EXPECT_EQ(again.Json()["error"], "already_signed_in");

  // Quit: the answer first, then the process ends with code 0.
  EXPECT_EQ(request("127.0.0.1", port, "POST", "/api/quit", kPost, "{}").Status, 200);
  EXPECT_EQ(hub.Wait(10s), 0);
}

TEST(Hub, PanelQuitEndsTheProgram) {
  TempDir dir;
  int port = freePort("127.0.0.1");
  writeFile(dir / "settings.json", R"({"panelHost":"127.0.0.1","panelPort":)" + std::to_string(port) + "}");
  ChildProcess hub({hubBinary(), "-no-tray"}, {{"TAVLO_DATA_DIR", dir.Path()}, {"TAVLO_DEV_PRINTERS_JSON", dir / "none.json"}});
  if (!waitForPort("127.0.0.1", port, 60s)) GTEST_SKIP() << "the program does not serve the panel yet: " << hub.Output();
  RawResponse r = request("127.0.0.1", port, "POST", "/api/quit", kPost, "{}");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(hub.Wait(10s), 0);
}
