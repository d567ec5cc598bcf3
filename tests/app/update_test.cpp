// The update check against the manifest fake (tools/fake_update.py): version comparison, the
// offer and its withdrawal, bad manifests, and the loop's rhythm.
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "app/update.h"
#include "support/python_tool.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

const std::string kHost = "127.0.0.47";

// The manifest fake on this program's own address.
struct FakeManifest {
  FakeHttpService Http{"fake_update.py", kHost};
  // EXPECT and not ASSERT, because ASSERT returns from the function and can't be used in a
  // constructor. The script's output is shown if it did not come up.
  FakeManifest() { EXPECT_TRUE(Http.Ready()) << Http.Output(); }
  std::string Url() const { return Http.URL("/downloads/hub-version.json"); }
  void Serve(int status, const std::string& body) {
    // A failure here returns from Serve alone; the calling test goes on.
    ASSERT_TRUE(Http.Post("/_control", Record{{"status", status}, {"body", body}}));
  }
  void Serve(const Record& manifest) { Serve(200, manifest.dump()); }
  int Hits() {
    auto body = Http.Get("/_hits");
    // A failed request gives -1, which can't satisfy a wait for a minimum number of hits.
    return body ? std::atoi(body->c_str()) : -1;
  }
};

}  // namespace

TEST(UpdateVersion, Comparison) {
  struct Case {
    const char *A, *B;
    bool Newer;
  } cases[] = {
      {"0.10.0", "0.9.7", true}, {"0.9.7.1", "0.9.7", true}, {"0.9.7.0", "0.9.7", false},
      {"0.9.7", "0.9.7", false}, {"0.9.6", "0.9.7", false},  {"1", "0.9.7", true},
      {"0.9.x", "0.9.0", false}, {"0.9.8-beta", "0.9.7", false}, {"", "0.0.0", false},
      {"0.9.07", "0.9.6", true}, {"0.9.7", "0.9.x", true},  {"0..8", "0.0.7", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.A, c.B), c.Newer) << c.A << " vs " << c.B;
}

TEST(UpdateCheck, OfferAppearsChangesAndDisappears) {
  FakeManifest m;
  UpdateOptions opt;
  opt.ManifestURL = m.Url();
  UpdateChecker u(opt);
  EXPECT_TRUE(u.OfferRecord().is_null());

  m.Serve(Record{{"version", "0.9.8"}, {"windows", "https://example.com/VarnitelHub.msi"}, {"pi", "x"},
                 {"notes", Record{{"tr", "Yeni kamera"}, {"en", "New camera"}}}});
  EXPECT_TRUE(u.CheckForTest());
  // The "windows" address becomes the url and the Turkish notes are chosen; the "pi" value does
  // not appear, and the command stays empty.
  EXPECT_EQ(u.OfferRecord(), (Record{{"version", "0.9.8"}, {"url", "https://example.com/VarnitelHub.msi"},
                                     {"command", ""}, {"notes", "Yeni kamera"}}));

  // A plain-HTTP address is not offered for download; the update still is.
  m.Serve(Record{{"version", "0.9.9"}, {"windows", "http://example.com/VarnitelHub.msi"}});
  EXPECT_TRUE(u.CheckForTest());
  EXPECT_EQ(u.OfferRecord(), (Record{{"version", "0.9.9"}, {"url", ""}, {"command", ""}, {"notes", ""}}));
  // With no address in the offer there is nothing to open.
  EXPECT_FALSE(u.OpenDownload());

  // Failures leave the offer as it was.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{
           {500, R"({"version":"0.9.6"})"}, {200, "{broken"}, {200, R"({"version":""})"}, {200, R"({"version":7})"},
           {200, "[]"}, {200, R"({"version":"1.0.0","notes":")" + std::string(70000, 'x') + "\"}"}}) {
    // The 500 answer carries a readable older version, which would withdraw the offer if the body
    // were used despite the status. The last manifest is valid JSON and newer, but its 70000
    // characters of notes make it too long to accept.
    m.Serve(status, body);
    EXPECT_FALSE(u.CheckForTest()) << status << " " << body.substr(0, 40);
    EXPECT_EQ(u.Available()->Version, "0.9.9");
  }

  // The installed version or an older one withdraws the offer.
  m.Serve(Record{{"version", "0.9.7"}});
  // Finding nothing newer is still a successful check; false is for failures.
  EXPECT_TRUE(u.CheckForTest());
  EXPECT_TRUE(u.OfferRecord().is_null());
  EXPECT_FALSE(u.Available());
}

TEST(UpdateCheck, ManifestAddressFromTheEnvironment) {
  {
    // An address from the environment is returned as it stands, plain HTTP included. The block
    // ends this override before the next is set.
    ScopedEnv env("VARNITEL_UPDATE_URL", "http://127.0.0.47:1/m.json");
    EXPECT_EQ(updateManifestURL(), "http://127.0.0.47:1/m.json");
  }
  ScopedEnv env("VARNITEL_UPDATE_URL", "");
  EXPECT_TRUE(updateManifestURL().starts_with("https://")) << updateManifestURL();
}

TEST(UpdateCheck, LoopRhythm) {
  FakeManifest m;
  // Served before Start, so that the first check already fails.
  m.Serve(500, "");
  UpdateOptions opt;
  opt.ManifestURL = m.Url();
  // The two intervals lie far apart, so that the loop using the wrong one shows within the test.
  opt.OkEvery = 10min;
  opt.FailEvery = 100ms;
  auto u = std::make_unique<UpdateChecker>(opt);
  u->Start();
  // Failures retry quickly.
  ASSERT_TRUE(waitUntil([&] { return m.Hits() >= 3; }, 10s));
  m.Serve(Record{{"version", "2.0.0"}, {"windows", "https://example.com/x.msi"}});
  ASSERT_TRUE(waitUntil([&] { return u->Available().has_value(); }, 10s));
  // After a good answer it waits the long interval.
  int after = m.Hits();
  // Six failure intervals: a loop still retrying at that pace would have raised the count.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(m.Hits(), after);
}
