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
  FakeHttpService Http{"fake_pairing.py", kHost};
  FakeService() { EXPECT_TRUE(Http.Ready()) << Http.Output(); }
  std::string Base() const { return Http.URL("/v1/pair"); }
  void Control(const Record& body) { ASSERT_TRUE(Http.Post("/_control", body)); }
  Record Requests() {
    auto body = Http.Get("/_requests");
    return body ? Record::parse(*body, nullptr, false) : Record();
  }
};

Record answer(int status, Record body = nullptr) { return Record{{"status", status}, {"body", body}}; }

struct Harness {
  std::atomic<bool> SignedIn{false};
  std::mutex Mu;
  std::vector<std::string> Tokens;
  Result<> SignInResult;
  std::unique_ptr<Pairing> Subject;

  explicit Harness(const std::string& base) {
    PairingOptions opt;
    opt.BaseURL = base;
    opt.PageURL = "https://varnitel.example/pair";
    opt.PollEvery = 30ms;
    Subject = std::make_unique<Pairing>("dev-123", "atolye-pc", [this] { return SignedIn.load(); },
                                        [this](const std::string& t) -> Result<> {
                                          std::lock_guard lk(Mu);
                                          Tokens.push_back(t);
                                          return SignInResult;
                                        },
                                        opt);
  }
  bool WaitState(const std::string& s, std::chrono::milliseconds t = 5s) {
    return waitUntil([&] { return Subject->Status().State == s; }, t);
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
    Record Start;
    std::string State, Error;
  } cases[] = {
      {answer(404), "unavailable", ""},
      {answer(429), "error", "Çok fazla deneme. Biraz sonra tekrar deneyin."},
      {answer(500, Record{{"code", "1"}, {"pollToken", "t"}}), "error", "Eşleme kodu alınamadı."},
      {answer(200, Record{{"code", "12345678"}, {"pollToken", ""}, {"expiresIn", 600}}), "error", "Eşleme kodu alınamadı."},
      {answer(200, Record{{"code", "12345678"}}), "error", "Eşleme kodu alınamadı."},
      {answer(200, "not an object"), "error", "Eşleme kodu alınamadı."},
  };
  for (const auto& c : cases) {
    Harness h(svc.Base());
    svc.Control(Record{{"start", Record::array({c.Start})}});
    PairStatus s = h.Subject->Start();
    EXPECT_EQ(s.State, c.State) << c.Start;
    EXPECT_EQ(s.Error, c.Error) << c.Start;
    EXPECT_EQ(s.Code, "");
    EXPECT_EQ(s.Qr, "");
    EXPECT_EQ(s.ExpiresIn, 0);
    EXPECT_EQ(s.ToRecord().contains("error"), !c.Error.empty());
  }
  // The start request carries what the service needs.
  Record first = svc.Requests()[0]["body"];
  EXPECT_EQ(first, (Record{{"deviceId", "dev-123"}, {"name", "atolye-pc"}, {"platform", "windows"}, {"version", "0.9.7"}}));

  // No answer at all.
  Harness none("http://127.0.0.46:1/v1/pair");
  PairStatus s = none.Subject->Start();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.Error, "İnternet bağlantısı yok.");
}

TEST(Pairing, UnavailableClearsAfterTenMinutes) {
  FakeService svc;
  FakeClock clock(SysClock::now());
  Harness h(svc.Base());
  svc.Control(Record{{"start", Record::array({answer(404)})}});
  EXPECT_EQ(h.Subject->Start().State, "unavailable");
  clock.Advance(600s);
  EXPECT_EQ(h.Subject->Status().State, "unavailable");
  clock.Advance(1s);
  PairStatus s = h.Subject->Status();
  EXPECT_EQ(s.State, "");
  EXPECT_EQ(s.ToRecord(), (Record{{"state", ""}}));
}

// The lifetime the service gives a code, as the panel counts it down.
TEST(Pairing, StartAnswerLifetimes) {
  const std::vector<std::pair<Record, int64_t>> cases = {
      {120, 120}, {119.5, 120}, {0.2, 1}, {0, 600}, {-5, 600}, {1e10, 600}, {"120", 600}, {nullptr, 600},
  };
  for (const auto& [life, want] : cases) {
    auto offer = readPairStart(Record{{"code", "12345678"}, {"pollToken", "tok"}, {"expiresIn", life}});
    ASSERT_TRUE(offer) << life.dump();
    EXPECT_EQ(offer->Life.count(), want) << life.dump();
  }
}

TEST(Pairing, CodesGenerationsAndExpiry) {
  FakeService svc;
  FakeClock clock(SysClock::now());
  Harness h(svc.Base());
  svc.Control(Record{{"start", Record::array({answer(200, Record{{"code", "12345678"}, {"pollToken", "tok-1"}, {"expiresIn", 0}})})}});
  PairStatus a = h.Subject->Start();
  EXPECT_EQ(a.State, "pending");
  EXPECT_EQ(a.Code, "12345678");
  EXPECT_EQ(a.ExpiresIn, 600) << "expiresIn 0 counts as 600 s";
  EXPECT_EQ(a.Qr, qrSVG("https://varnitel.example/pair?c=12345678"));
  // 10 s later: the same code, no new request.
  clock.Advance(10s);
  PairStatus b = h.Subject->Start();
  EXPECT_EQ(b.Code, "12345678");
  EXPECT_EQ(b.ExpiresIn, 590);
  // With 50 s left: a new code; the old poll task ends without touching the state.
  clock.Advance(540s);
  svc.Control(Record{{"start", Record::array({answer(200, Record{{"code", "87654321"}, {"pollToken", "tok-2"}, {"expiresIn", 120}})})},
                     {"deny", "12345678"}});
  PairStatus c = h.Subject->Start();
  EXPECT_EQ(c.Code, "87654321");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.Subject->Status().State, "pending") << "the superseded code's denial is ignored";
  // Polls of 503 keep it pending until the code expires.
  svc.Control(Record{{"poll", Record::array({answer(503), answer(503), answer(429), answer(503)})}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.Subject->Status().State, "pending");
  clock.Advance(121s);
  ASSERT_TRUE(h.WaitState("expired"));
  PairStatus e = h.Subject->Status();
  EXPECT_EQ(e.Error, "Kodun süresi doldu. Yeni kod alın.");
  EXPECT_EQ(e.ToRecord(), (Record{{"state", "expired"}, {"error", "Kodun süresi doldu. Yeni kod alın."}}));
  // Every poll named the current code and its token.
  for (const Record& r : svc.Requests()) {
    if (r["path"] != "poll") continue;
    EXPECT_TRUE(r["body"] == (Record{{"code", "12345678"}, {"pollToken", "tok-1"}}) ||
                r["body"] == (Record{{"code", "87654321"}, {"pollToken", "tok-2"}}));
  }
}

TEST(Pairing, PollOutcomes) {
  FakeService svc;
  struct Case {
    Record Poll;
    bool SignInFails;
    std::string State, Error;
  } cases[] = {
      {answer(200, Record{{"status", "denied"}}), false, "denied", "Telefondan reddedildi."},
      {answer(404), false, "expired", "Kodun süresi doldu. Yeni kod alın."},
      {answer(200, Record{{"status", "approved"}, {"customToken", "ct-1"}}), false, "approved", ""},
      {answer(200, Record{{"status", "approved"}, {"customToken", "ct-1"}}), true, "error",
       "Giriş yapılamadı: Hesap devre dışı."},
  };
  for (const auto& c : cases) {
    Harness h(svc.Base());
    if (c.SignInFails) h.SignInResult = std::unexpected(Error{"Hesap devre dışı.", kAuthError});
    // A pending answer and an approval without a token come first: both mean "not yet".
    svc.Control(Record{{"poll", Record::array({answer(200, Record{{"status", "pending"}}),
                                                answer(200, Record{{"status", "approved"}}), c.Poll})}});
    ASSERT_EQ(h.Subject->Start().State, "pending");
    ASSERT_TRUE(h.WaitState(c.State)) << c.Poll << " gave " << h.Subject->Status().State;
    PairStatus s = h.Subject->Status();
    EXPECT_EQ(s.Error, c.Error);
    EXPECT_EQ(s.Code, "");
    EXPECT_EQ(s.Qr, "");
    EXPECT_EQ(s.ExpiresIn, 0);
    if (c.State == "approved" || c.State == "error") {
      EXPECT_EQ(h.Tokens, std::vector<std::string>{"ct-1"});
    }
  }
  // Signed in meanwhile (by e-mail): the pairing stops quietly.
  Harness h(svc.Base());
  ASSERT_EQ(h.Subject->Start().State, "pending");
  h.SignedIn = true;
  ASSERT_TRUE(h.WaitState(""));
  EXPECT_EQ(h.Subject->Status().ToRecord(), (Record{{"state", ""}}));
}

TEST(Pairing, ApprovalSignsInAgainstTheAuthEmulator) {
  TempDir data;
  ScopedEnv dataDir("TAVLO_DATA_DIR", data.Path());
  AuthEmulator auth;
  ASSERT_TRUE(auth.Use());
  std::string uid = auth.CreateUser("eslesen@example.com", "sifre-123456");
  ASSERT_FALSE(uid.empty());

  FakeService svc;
  Firebase fb;
  PairingOptions opt;
  opt.BaseURL = svc.Base();
  opt.PollEvery = 50ms;
  Pairing pairing("dev-123", "atolye-pc", [&] { return fb.SignedIn(); },
                  [&](const std::string& t) { return fb.SignInWithCustomToken(t); }, opt);
  PairStatus s = pairing.Start();
  ASSERT_EQ(s.State, "pending");
  svc.Control(Record{{"approve", s.Code}, {"customToken", AuthEmulator::UnsignedCustomToken(uid)}});
  ASSERT_TRUE(waitUntil([&] { return pairing.Status().State == "approved"; }, 20s)) << pairing.Status().Error;
  EXPECT_TRUE(fb.SignedIn());
  EXPECT_EQ(fb.UID(), uid);
  EXPECT_EQ(fb.Email(), "eslesen@example.com");

  // A token the emulator refuses ends in "error" with the account client's message.
  fb.SignOut();
  PairStatus s2 = pairing.Start();
  ASSERT_EQ(s2.State, "pending");
  svc.Control(Record{{"approve", s2.Code}, {"customToken", "not-a-jwt"}});
  ASSERT_TRUE(waitUntil([&] { return pairing.Status().State == "error"; }, 20s));
  EXPECT_TRUE(pairing.Status().Error.starts_with("Giriş yapılamadı: ")) << pairing.Status().Error;
  EXPECT_FALSE(fb.SignedIn());
}
