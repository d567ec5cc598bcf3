// Sign-in, refresh and restore against canned service answers (the fault proxy, without an
// upstream, answering as the identity and token services): error texts, missing fields, expiry, transport
// failures, and what reaches the log. The real emulator's flows are in firebase_emulator_test.
#include <gtest/gtest.h>

#include "base/log.h"
#include "cloud/firebase.h"
#include "cloud/secrets.h"
#include "support/fault_proxy.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using Json = Record;
using namespace std::chrono;
using test::FaultProxy;
using test::ScopedEnv;
using test::TempDir;

constexpr const char* kIdToken = "eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoiYWJjZGVmIn0.c2lnbmF0dXJl";
constexpr const char* kRefresh = "AMf-vBxRefreshTokenValue0123456789abcdefghij";

std::string errorBody(const std::string& message) {
  return Json{{"error", {{"code", 400}, {"message", message}}}}.dump();
}

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services_.Ready());
    setupLogAt(data_ / "tavlo.log");
    cfg_.IdentityBase = "http://" + services_.HostPort() + "/identitytoolkit.googleapis.com/v1";
    cfg_.TokenURL = "http://" + services_.HostPort() + "/securetoken.googleapis.com/v1/token";
    cfg_.ApiKey = "fake-key";
    cfg_.DocumentsBase = "http://" + services_.HostPort() + "/v1/projects/demo-tavlo/databases/(default)/documents";
    cfg_.Timeout = seconds(10);
  }

  std::string signInBody(const std::string& uid, std::optional<std::string> expiresIn = "3600") {
    Json j = {{"idToken", kIdToken}, {"refreshToken", kRefresh}, {"localId", uid}, {"email", "ayse@example.com"}};
    if (expiresIn) j["expiresIn"] = *expiresIn;
    return j.dump();
  }
  std::string tokenBody(const std::string& id, const std::string& refresh, const std::string& uid) {
    return Json{{"id_token", id}, {"refresh_token", refresh}, {"expires_in", "3600"}, {"user_id", uid}}.dump();
  }
  std::string log() const { return test::readFile(data_ / "tavlo.log"); }

  TempDir data_;
  ScopedEnv dataEnv_{"TAVLO_DATA_DIR", data_.Path()};
  ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  FaultProxy services_;
  FirebaseConfig cfg_;
};

TEST_F(Answers, ErrorAnswersMapToUserMessages) {
  struct Case {
    std::string Body;
    std::string Want;
  };
  std::vector<Case> cases = {
      {errorBody("EMAIL_NOT_FOUND"), "Bu e-posta ile kayıtlı hesap yok."},
      {errorBody("INVALID_PASSWORD"), "Şifre hatalı."},
      {errorBody("INVALID_LOGIN_CREDENTIALS"), "E-posta veya şifre hatalı."},
      {errorBody("USER_DISABLED"), "Bu hesap devre dışı."},
      {errorBody("TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled."),
       "Çok fazla deneme. Biraz sonra tekrar deneyin."},
      {errorBody("TOKEN_EXPIRED"), "Oturumun süresi doldu, tekrar giriş yapın."},
      {errorBody("INVALID_REFRESH_TOKEN"), "Oturum geçersiz, tekrar giriş yapın."},
      {errorBody("  INVALID_PASSWORD\tmore words"), "Şifre hatalı."},
      {errorBody("OPERATION_NOT_ALLOWED"), "Giriş yapılamadı."},
      {errorBody("invalid_password"), "Giriş yapılamadı."},  // codes are exact
      {errorBody(""), "Giriş yapılamadı."},
      {R"({"error":{"code":400}})", "Giriş yapılamadı."},
      {R"({"error":"INVALID_PASSWORD"})", "Giriş yapılamadı."},
      {"<html>Bad Gateway</html>", "Giriş yapılamadı."},
      {"", "Giriş yapılamadı."},
  };
  Firebase fb(cfg_);
  for (const auto& c : cases) {
    services_.CannedAnswer(400, c.Body);
    auto r = fb.SignIn("ayse@example.com", "pw");
    ASSERT_FALSE(r) << c.Body;
    EXPECT_EQ(r.error().Message, c.Want) << c.Body;
    EXPECT_EQ(r.error().Code, kAuthError) << c.Body;
    // The token service's errors read the same way.
    services_.CannedAnswer(400, c.Body);
    auto t = fb.RefreshForTest("some-refresh-token");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message, c.Want) << c.Body;
    EXPECT_EQ(t.error().Code, kAuthError);
  }
  EXPECT_FALSE(fb.SignedIn());
  // Custom-token sign-in reads its errors the same way.
  services_.CannedAnswer(400, errorBody("INVALID_CUSTOM_TOKEN"));
  auto c = fb.SignInWithCustomToken("tok");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message, "Giriş yapılamadı.");
}

TEST_F(Answers, SignInStoresTokensAndLogsOnlyTheUidTail) {
  FakeClock clock(sys_days{year{2025} / 1 / 1});
  Firebase fb(cfg_);
  services_.CannedAnswer(200, signInBody("abcdef"));
  ASSERT_TRUE(fb.SignIn("ayse@example.com", "Gizli-Parola1"));
  EXPECT_TRUE(fb.SignedIn());
  EXPECT_EQ(fb.UID(), "abcdef");
  EXPECT_EQ(fb.Email(), "ayse@example.com");
  EXPECT_EQ(fb.ExpiresAtForTest(), monoNow() + seconds(3480));
  EXPECT_EQ(getSecret(kRefreshTokenSecret), kRefresh);
  auto tok = fb.Token();
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, kIdToken);

  Json req = services_.Requests().back();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword");
  EXPECT_EQ(req["query"], "key=fake-key");
  EXPECT_EQ(req["body"], Json({{"email", "ayse@example.com"}, {"password", "Gizli-Parola1"}, {"returnSecureToken", true}}));

  std::string text = log();
  EXPECT_NE(text.find("Giriş yapıldı (uid …cdef)"), std::string::npos) << text;
  for (const char* secret : {kIdToken, kRefresh, "Gizli-Parola1", "ayse@example.com", "abcdef"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in log:\n" << text;
  }

  // A short user id is logged whole.
  services_.CannedAnswer(200, signInBody("abc"));
  ASSERT_TRUE(fb.SignIn("b@example.com", "pw"));
  EXPECT_NE(log().find("(uid …abc)"), std::string::npos);
}

TEST_F(Answers, ExpiryFromTheAnswer) {
  FakeClock clock(sys_days{year{2025} / 1 / 1});
  struct Case {
    std::optional<std::string> ExpiresIn;
    seconds Due;
  };
  for (const Case& c : std::vector<Case>{{"3600", seconds(3480)}, {std::nullopt, seconds(3480)},
                                         {"soon", seconds(3480)}, {"0", seconds(3480)}, {"7200", seconds(7080)},
                                         {"100", seconds(-20)}}) {
    Firebase fb(cfg_);
    services_.CannedAnswer(200, signInBody("u1", c.ExpiresIn));
    ASSERT_TRUE(fb.SignIn("a@example.com", "pw"));
    EXPECT_EQ(fb.ExpiresAtForTest(), monoNow() + c.Due) << c.ExpiresIn.value_or("(none)");
  }
  // A 100 s token is due at once: every Token() call goes to the token service.
  Firebase fb(cfg_);
  services_.CannedAnswer(200, signInBody("u1", "100"));
  ASSERT_TRUE(fb.SignIn("a@example.com", "pw"));
  size_t before = services_.Requests().size();
  services_.CannedAnswer(200, Json{{"id_token", "fresh-1"}, {"refresh_token", "r2"}, {"expires_in", "100"}, {"user_id", "u1"}}.dump());
  ASSERT_EQ(fb.Token().value_or(""), "fresh-1");
  services_.CannedAnswer(200, Json{{"id_token", "fresh-2"}, {"refresh_token", "r3"}, {"expires_in", "100"}, {"user_id", "u1"}}.dump());
  ASSERT_EQ(fb.Token().value_or(""), "fresh-2");
  Json reqs = services_.Requests();
  ASSERT_EQ(reqs.size(), before + 2);
  EXPECT_EQ(reqs.back()["path"], "/securetoken.googleapis.com/v1/token");
  EXPECT_EQ(reqs.back()["query"], "key=fake-key");
  EXPECT_EQ(reqs.back()["body"], "grant_type=refresh_token&refresh_token=r2");
  EXPECT_EQ(getSecret(kRefreshTokenSecret), "r3");
}

TEST_F(Answers, MissingOrUnreadableSuccessAnswers) {
  Firebase fb(cfg_);
  for (std::string body : {std::string("not json"), std::string("{}"), Json{{"idToken", "x"}}.dump(),
                           Json{{"localId", "u"}}.dump(),
                           R"({"idToken":"x","localId":"u","pad":")" + std::string(Firebase::kAuthAnswerMax, 'x') + "\"}"}) {
    services_.CannedAnswer(200, body);
    auto r = fb.SignIn("a@example.com", "pw");
    ASSERT_FALSE(r) << body.substr(0, 60);
    EXPECT_EQ(r.error().Message, "Giriş yapılamadı.");
    EXPECT_EQ(r.error().Code, kAuthError);
    EXPECT_FALSE(fb.SignedIn());
  }
  // Without a refresh token in the answer, the stored one stays.
  ASSERT_TRUE(setSecret(kRefreshTokenSecret, "kept"));
  services_.CannedAnswer(200, Json{{"idToken", "x"}, {"localId", "u"}}.dump());
  ASSERT_TRUE(fb.SignIn("a@example.com", "pw"));
  EXPECT_EQ(getSecret(kRefreshTokenSecret), "kept");
}

TEST_F(Answers, CustomTokenNeedsAUserFromTheLookup) {
  Firebase fb(cfg_);
  std::string first = Json{{"idToken", kIdToken}, {"refreshToken", kRefresh}, {"expiresIn", "3600"}}.dump();
  struct Case {
    int Status;
    std::string Lookup;
    bool Ok;
  };
  std::vector<Case> cases = {
      {200, R"({"users":[]})", false},
      {200, R"({"users":[{"email":"a@example.com"}]})", false},
      {200, R"({"users":[{"localId":""}]})", false},
      {200, "garbage", false},
      {400, errorBody("INVALID_ID_TOKEN"), false},
      // The lookup's status is not judged, only its users.
      {500, R"({"users":[{"localId":"u-77","email":"p@example.com"},{"localId":"other"}]})", true},
  };
  for (const auto& c : cases) {
    services_.CannedAnswer(200, first, 1, "signInWithCustomToken");
    services_.CannedAnswer(c.Status, c.Lookup, 1, "accounts:lookup");
    auto r = fb.SignInWithCustomToken("custom");
    EXPECT_EQ(bool(r), c.Ok) << c.Lookup;
    if (!r) {
      EXPECT_EQ(r.error().Message, "Giriş yapılamadı.");
    }
  }
  EXPECT_EQ(fb.UID(), "u-77");
  EXPECT_EQ(fb.Email(), "p@example.com");
  Json reqs = services_.Requests();
  EXPECT_EQ(reqs.back()["body"], Json({{"idToken", kIdToken}}));
  EXPECT_EQ(reqs[reqs.size() - 2]["body"], Json({{"token", "custom"}, {"returnSecureToken", true}}));
  EXPECT_NE(log().find("Telefonla eşlenerek giriş yapıldı (uid …u-77)"), std::string::npos);
}

TEST_F(Answers, UnreachableServices) {
  FirebaseConfig cfg = cfg_;
  std::string nowhere = "http://127.0.0.1:" + std::to_string(test::freePort());
  cfg.IdentityBase = nowhere + "/identitytoolkit.googleapis.com/v1";
  cfg.TokenURL = nowhere + "/securetoken.googleapis.com/v1/token";
  Firebase fb(cfg);
  for (auto r : {fb.SignIn("a@example.com", "pw"), fb.SignInWithCustomToken("t")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "İnternet bağlantısı yok.");
    EXPECT_EQ(r.error().Code, kAuthError);
  }
  // The refresh's transport failure is not the service's verdict: Restore keeps the token.
  ASSERT_TRUE(setSecret(kRefreshTokenSecret, "stored-refresh"));
  auto t = fb.Token();
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Code, kAuthError);
  EXPECT_FALSE(fb.Restore());
  EXPECT_EQ(getSecret(kRefreshTokenSecret), "stored-refresh");

  // Custom token accepted, lookup unreachable.
  services_.CannedAnswer(200, Json{{"idToken", "i"}, {"refreshToken", "r"}}.dump(), 1, "signInWithCustomToken");
  services_.Fault(0, 1, 3.0, "accounts:lookup");
  FirebaseConfig shortCfg = cfg_;
  shortCfg.Timeout = milliseconds(500);
  Firebase impatient(shortCfg);
  auto r = impatient.SignInWithCustomToken("t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "İnternet bağlantısı yok.");
}

TEST_F(Answers, RestoreAndSignOut) {
  Firebase fb(cfg_);
  // Nothing stored: false, and no request at all.
  EXPECT_FALSE(fb.Restore());
  EXPECT_TRUE(services_.Requests().empty());

  // Accepted: signed in with the token service's user id, e-mail unknown.
  ASSERT_TRUE(setSecret(kRefreshTokenSecret, "r1"));
  services_.CannedAnswer(200, tokenBody("id-1", "r2", "uid-9"));
  EXPECT_TRUE(fb.Restore());
  EXPECT_EQ(fb.UID(), "uid-9");
  EXPECT_EQ(fb.Email(), "");
  EXPECT_EQ(getSecret(kRefreshTokenSecret), "r2");

  // A rejected refresh while running keeps the hub signed in; each call tries again.
  FakeClock clock(now());
  clock.Advance(hours(2));
  services_.CannedAnswer(400, errorBody("TOKEN_EXPIRED"), 2);
  for (int i = 0; i < 2; ++i) {
    auto t = fb.Token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message, "Oturumun süresi doldu, tekrar giriş yapın.");
  }
  EXPECT_TRUE(fb.SignedIn());
  EXPECT_EQ(getSecret(kRefreshTokenSecret), "r2");

  // Rejected at start-up: logged, stored token deleted.
  Firebase later(cfg_);
  services_.CannedAnswer(400, errorBody("INVALID_REFRESH_TOKEN"));
  EXPECT_FALSE(later.Restore());
  EXPECT_EQ(getSecret(kRefreshTokenSecret), "");
  EXPECT_NE(log().find("Oturum geri yüklenemedi: Oturum geçersiz, tekrar giriş yapın."), std::string::npos) << log();

  // Unreadable success answer at start-up: not the service's verdict, token kept.
  ASSERT_TRUE(setSecret(kRefreshTokenSecret, "r3"));
  services_.CannedAnswer(200, "<html>captive portal</html>");
  EXPECT_FALSE(later.Restore());
  EXPECT_EQ(getSecret(kRefreshTokenSecret), "r3");

  fb.SignOut();
  EXPECT_FALSE(fb.SignedIn());
  EXPECT_EQ(fb.UID(), "");
  auto t = fb.Token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message, "Giriş gerekli.");
  EXPECT_EQ(t.error().Code, kAuthError);
  EXPECT_EQ(getSecret(kRefreshTokenSecret), "");
}

TEST(FirebaseConfig, BuildSettingsAndEnvironment) {
  ScopedEnv a("FIREBASE_AUTH_EMULATOR_HOST", std::nullopt);
  ScopedEnv b("FIRESTORE_EMULATOR_HOST", std::nullopt);
  ScopedEnv c("TAVLO_FIREBASE_PROJECT_ID", "my-proj");
  ScopedEnv d("TAVLO_FIREBASE_API_KEY", "k123");
  FirebaseConfig cfg = FirebaseConfig::FromBuild();
  EXPECT_EQ(cfg.IdentityBase, "https://identitytoolkit.googleapis.com/v1");
  EXPECT_EQ(cfg.TokenURL, "https://securetoken.googleapis.com/v1/token");
  EXPECT_EQ(cfg.ApiKey, "k123");
  EXPECT_EQ(cfg.DocumentsBase, "https://firestore.googleapis.com/v1/projects/my-proj/databases/(default)/documents");
  EXPECT_EQ(cfg.Timeout, seconds(30));

  ScopedEnv e("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9099");
  ScopedEnv f("FIRESTORE_EMULATOR_HOST", "127.0.0.1:8080");
  cfg = FirebaseConfig::FromBuild();
  EXPECT_EQ(cfg.IdentityBase, "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1");
  EXPECT_EQ(cfg.TokenURL, "http://127.0.0.1:9099/securetoken.googleapis.com/v1/token");
  EXPECT_EQ(cfg.DocumentsBase, "http://127.0.0.1:8080/v1/projects/my-proj/databases/(default)/documents");
}

}  // namespace
}  // namespace tavlo
