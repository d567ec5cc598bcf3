// Phone pairing against the pairing-service fake (tools/fake_pairing.py): start answers, the
// poll task and its generations, the states and messages, the QR code; and an approved pairing
// signing in for real against the Firebase Auth emulator.
#include <gtest/gtest.h>

#include <regex>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/qr_svg.h"
#include "cloud/firebase.h"
#include "cloud/pair.h"
#include "support/firebase_emulator.h"
#include "support/python_tool.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

const std::string kHost = "127.0.0.46";

// The pairing-service fake on this program's own address.
struct FakeService {
  FakeHttpService http{"fake_pairing.py", kHost};
  FakeService() { EXPECT_TRUE(http.Ready()) << http.Output(); }
  std::string base() const { return http.URL("/v1/pair"); }
  void control(const Record& body) { ASSERT_TRUE(http.Post("/_control", body)); }
  Record requests() {
    auto body = http.Get("/_requests");
    return body ? Record::parse(*body, nullptr, false) : Record();
  }
};

Record answer(int status, Record body = nullptr) { return Record{{"status", status}, {"body", body}}; }

struct Harness {
  std::atomic<bool> signedIn{false};
  std::mutex mu;
  std::vector<std::string> tokens;
  Result<> signInResult;
  std::unique_ptr<Pairing> subject;

  explicit Harness(const std::string& base) {
    PairingOptions opt;
    opt.BaseURL = base;
    opt.PageURL = "https://varnitel.example/pair";
    opt.pollEvery = 30ms;
    subject = std::make_unique<Pairing>("dev-123", "atolye-pc", [this] { return signedIn.load(); },
                                        [this](const std::string& t) -> Result<> {
                                          std::lock_guard lk(mu);
                                          tokens.push_back(t);
                                          return signInResult;
                                        },
                                        opt);
  }
  bool waitState(const std::string& s, std::chrono::milliseconds t = 5s) {
    return waitUntil([&] { return subject->Status().state == s; }, t);
  }
};

}  // namespace

TEST(PairQR, SvgForm) {
  std::string svg = qrSVG("HELLO");  // a version-1 symbol: 21 modules
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" "
                              "shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
                              "<path fill=\"#111\" d=\"M4 4h1v1h-1z"))
      << svg.substr(0, 200);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  EXPECT_TRUE(std::regex_match(svg.substr(svg.find(" d=\"") + 4, svg.size() - svg.find(" d=\"") - 4 - 9),
                               std::regex("(M[0-9]+ [0-9]+h1v1h-1z)+")));
  // The finder pattern's top row: modules 0..6 of row 0 are dark, 7 is light.
  for (int x = 0; x < 7; ++x) EXPECT_NE(svg.find("M" + std::to_string(x + 4) + " 4h1v1h-1z"), std::string::npos);
  EXPECT_EQ(svg.find("M11 4h1v1h-1z"), std::string::npos);
  std::string url = qrSVG("https://varnitel.example/pair?c=12345678");
  EXPECT_NE(url.find("viewBox=\"0 0 37 37\""), std::string::npos) << "version 3 at level M";
  EXPECT_EQ(qrSVG(""), "");
}

TEST(Pairing, StartAnswers) {
  FakeService svc;
  struct Case {
    Record start;
    std::string state, error;
  } cases[] = {
      {answer(404), "unavailable", ""},
      {answer(429), "error", "Çok fazla deneme. Biraz sonra tekrar deneyin."},
      {answer(500, Record{{"code", "1"}, {"pollToken", "t"}}), "error", "Eşleme kodu alınamadı."},
      {answer(200, Record{{"code", "12345678"}, {"pollToken", ""}, {"expiresIn", 600}}), "error", "Eşleme kodu alınamadı."},
      {answer(200, Record{{"code", "12345678"}}), "error", "Eşleme kodu alınamadı."},
      {answer(200, "not an object"), "error", "Eşleme kodu alınamadı."},
  };
  for (const auto& c : cases) {
    Harness h(svc.base());
    svc.control(Record{{"start", Record::array({c.start})}});
    PairStatus s = h.subject->Start();
    EXPECT_EQ(s.state, c.state) << c.start;
    EXPECT_EQ(s.error, c.error) << c.start;
    EXPECT_EQ(s.code, "");
    EXPECT_EQ(s.qr, "");
    EXPECT_EQ(s.expiresIn, 0);
    EXPECT_EQ(s.toRecord().contains("error"), !c.error.empty());
  }
  // The start request carries what the service needs.
  Record first = svc.requests()[0]["body"];
  EXPECT_EQ(first, (Record{{"deviceId", "dev-123"}, {"name", "atolye-pc"}, {"platform", "windows"}, {"version", "0.9.7"}}));

  // No answer at all.
  Harness none("http://127.0.0.46:1/v1/pair");
  PairStatus s = none.subject->Start();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "İnternet bağlantısı yok.");
}

TEST(Pairing, UnavailableClearsAfterTenMinutes) {
  FakeService svc;
  FakeClock clock(SysClock::now());
  Harness h(svc.base());
  svc.control(Record{{"start", Record::array({answer(404)})}});
  EXPECT_EQ(h.subject->Start().state, "unavailable");
  clock.advance(600s);
  EXPECT_EQ(h.subject->Status().state, "unavailable");
  clock.advance(1s);
  PairStatus s = h.subject->Status();
  EXPECT_EQ(s.state, "");
  EXPECT_EQ(s.toRecord(), (Record{{"state", ""}}));
}

TEST(Pairing, CodesGenerationsAndExpiry) {
  FakeService svc;
  FakeClock clock(SysClock::now());
  Harness h(svc.base());
  svc.control(Record{{"start", Record::array({answer(200, Record{{"code", "12345678"}, {"pollToken", "tok-1"}, {"expiresIn", 0}})})}});
  PairStatus a = h.subject->Start();
  EXPECT_EQ(a.state, "pending");
  EXPECT_EQ(a.code, "12345678");
  EXPECT_EQ(a.expiresIn, 600) << "expiresIn 0 counts as 600 s";
  EXPECT_EQ(a.qr, qrSVG("https://varnitel.example/pair?c=12345678"));
  // 10 s later: the same code, no new request.
  clock.advance(10s);
  PairStatus b = h.subject->Start();
  EXPECT_EQ(b.code, "12345678");
  EXPECT_EQ(b.expiresIn, 590);
  // With 50 s left: a new code; the old poll task ends without touching the state.
  clock.advance(540s);
  svc.control(Record{{"start", Record::array({answer(200, Record{{"code", "87654321"}, {"pollToken", "tok-2"}, {"expiresIn", 120}})})},
                     {"deny", "12345678"}});
  PairStatus c = h.subject->Start();
  EXPECT_EQ(c.code, "87654321");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.subject->Status().state, "pending") << "the superseded code's denial is ignored";
  // Polls of 503 keep it pending until the code expires.
  svc.control(Record{{"poll", Record::array({answer(503), answer(503), answer(429), answer(503)})}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.subject->Status().state, "pending");
  clock.advance(121s);
  ASSERT_TRUE(h.waitState("expired"));
  PairStatus e = h.subject->Status();
  EXPECT_EQ(e.error, "Kodun süresi doldu. Yeni kod alın.");
  EXPECT_EQ(e.toRecord(), (Record{{"state", "expired"}, {"error", "Kodun süresi doldu. Yeni kod alın."}}));
  // Every poll named the current code and its token.
  for (const Record& r : svc.requests()) {
    if (r["path"] != "poll") continue;
    EXPECT_TRUE(r["body"] == (Record{{"code", "12345678"}, {"pollToken", "tok-1"}}) ||
                r["body"] == (Record{{"code", "87654321"}, {"pollToken", "tok-2"}}));
  }
}

TEST(Pairing, PollOutcomes) {
  FakeService svc;
  struct Case {
    Record poll;
    bool signInFails;
    std::string state, error;
  } cases[] = {
      {answer(200, Record{{"status", "denied"}}), false, "denied", "Telefondan reddedildi."},
      {answer(404), false, "expired", "Kodun süresi doldu. Yeni kod alın."},
      {answer(200, Record{{"status", "approved"}, {"customToken", "ct-1"}}), false, "approved", ""},
      {answer(200, Record{{"status", "approved"}, {"customToken", "ct-1"}}), true, "error",
       "Giriş yapılamadı: Hesap devre dışı."},
  };
  for (const auto& c : cases) {
    Harness h(svc.base());
    if (c.signInFails) h.signInResult = std::unexpected(Error{"Hesap devre dışı.", kAuthError});
    // A pending answer and an approval without a token come first: both mean "not yet".
    svc.control(Record{{"poll", Record::array({answer(200, Record{{"status", "pending"}}),
                                                answer(200, Record{{"status", "approved"}}), c.poll})}});
    ASSERT_EQ(h.subject->Start().state, "pending");
    ASSERT_TRUE(h.waitState(c.state)) << c.poll << " gave " << h.subject->Status().state;
    PairStatus s = h.subject->Status();
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.code, "");
    EXPECT_EQ(s.qr, "");
    EXPECT_EQ(s.expiresIn, 0);
    if (c.state == "approved" || c.state == "error") {
      EXPECT_EQ(h.tokens, std::vector<std::string>{"ct-1"});
    }
  }
  // Signed in meanwhile (by e-mail): the pairing stops quietly.
  Harness h(svc.base());
  ASSERT_EQ(h.subject->Start().state, "pending");
  h.signedIn = true;
  ASSERT_TRUE(h.waitState(""));
  EXPECT_EQ(h.subject->Status().toRecord(), (Record{{"state", ""}}));
}

TEST(Pairing, ApprovalSignsInAgainstTheAuthEmulator) {
  TempDir data;
  ScopedEnv dataDir("TAVLO_DATA_DIR", data.path());
  AuthEmulator auth;
  ASSERT_TRUE(auth.Use());
  std::string uid = auth.createUser("eslesen@example.com", "sifre-123456");
  ASSERT_FALSE(uid.empty());

  FakeService svc;
  Firebase fb;
  PairingOptions opt;
  opt.BaseURL = svc.base();
  opt.pollEvery = 50ms;
  Pairing pairing("dev-123", "atolye-pc", [&] { return fb.SignedIn(); },
                  [&](const std::string& t) { return fb.SignInWithCustomToken(t); }, opt);
  PairStatus s = pairing.Start();
  ASSERT_EQ(s.state, "pending");
  svc.control(Record{{"approve", s.code}, {"customToken", AuthEmulator::unsignedCustomToken(uid)}});
  ASSERT_TRUE(waitUntil([&] { return pairing.Status().state == "approved"; }, 20s)) << pairing.Status().error;
  EXPECT_TRUE(fb.SignedIn());
  EXPECT_EQ(fb.UID(), uid);
  EXPECT_EQ(fb.Email(), "eslesen@example.com");

  // A token the emulator refuses ends in "error" with the account client's message.
  fb.SignOut();
  PairStatus s2 = pairing.Start();
  ASSERT_EQ(s2.state, "pending");
  svc.control(Record{{"approve", s2.code}, {"customToken", "not-a-jwt"}});
  ASSERT_TRUE(waitUntil([&] { return pairing.Status().state == "error"; }, 20s));
  EXPECT_TRUE(pairing.Status().error.starts_with("Giriş yapılamadı: ")) << pairing.Status().error;
  EXPECT_FALSE(fb.SignedIn());
}
