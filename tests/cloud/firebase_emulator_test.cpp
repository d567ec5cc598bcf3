// Sign-in against the real Firebase Auth emulator. Its start-up is slow, so each TEST covers a
// whole story with one emulator.
#include <gtest/gtest.h>

#include "base/log.h"
#include "cloud/firebase.h"
#include "cloud/secrets.h"
#include "support/fake_firestore.h"
#include "support/firebase_emulator.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using namespace std::chrono;
using test::AuthEmulator;
using test::ScopedEnv;
using test::TempDir;

class Emulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(auth_.Use());
    setupLogAt(data_ / "tavlo.log");
  }
  std::string log() const { return test::readFile(data_ / "tavlo.log"); }

  TempDir data_;
  ScopedEnv dataEnv_{"TAVLO_DATA_DIR", data_.Path()};
  ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  AuthEmulator auth_;
};

TEST_F(Emulator, PasswordSignInRefreshRestoreSignOut) {
  const std::string uid = auth_.CreateUser("ayse@example.com", "Dogru-Parola1");
  ASSERT_FALSE(uid.empty());

  Firebase fb;
  struct Bad {
    const char* Email;
    const char* Password;
    const char* Want;
  };
  for (const Bad& b : {Bad{"ayse@example.com", "yanlis", "Şifre hatalı."},
                       Bad{"kimse@example.com", "Dogru-Parola1", "Bu e-posta ile kayıtlı hesap yok."}}) {
    auto r = fb.SignIn(b.Email, b.Password);
    ASSERT_FALSE(r) << b.Email;
    EXPECT_EQ(r.error().Message, b.Want);
    EXPECT_EQ(r.error().Code, kAuthError);
  }
  EXPECT_FALSE(fb.SignedIn());

  ASSERT_TRUE(fb.SignIn("ayse@example.com", "Dogru-Parola1"));
  EXPECT_TRUE(fb.SignedIn());
  EXPECT_EQ(fb.UID(), uid);
  EXPECT_EQ(fb.Email(), "ayse@example.com");
  auto first = fb.Token();
  ASSERT_TRUE(first);
  const std::string refresh1 = getSecret(kRefreshTokenSecret);
  ASSERT_FALSE(refresh1.empty());

  // Past its time the token is refreshed through the token service.
  std::string second;
  {
    FakeClock clock(now());
    clock.Advance(minutes(59));
    auto t = fb.Token();
    ASSERT_TRUE(t) << t.error().Message;
    second = *t;
    EXPECT_EQ(fb.UID(), uid);
    EXPECT_GT(fb.ExpiresAtForTest(), monoNow());
  }
  EXPECT_FALSE(second.empty());

  // A new account client (the hub restarted) resumes from the stored token.
  {
    Firebase restarted;
    EXPECT_FALSE(restarted.SignedIn());
    ASSERT_TRUE(restarted.Restore());
    EXPECT_EQ(restarted.UID(), uid);
    EXPECT_EQ(restarted.Email(), "");
    ASSERT_TRUE(restarted.Token());
  }

  // No token, password or full e-mail address in the log.
  std::string text = log();
  EXPECT_NE(text.find("Giriş yapıldı (uid …" + uid.substr(uid.size() - 4) + ")"), std::string::npos) << text;
  for (const std::string& s : {*first, second, refresh1, getSecret(kRefreshTokenSecret), std::string("Dogru-Parola1"),
                               std::string("ayse@example.com"), uid}) {
    EXPECT_EQ(text.find(s), std::string::npos) << "leaked into the log: " << s.substr(0, 12) << "...\n" << text;
  }

  // A disabled account is told so at sign-in; its stored token is refused at start-up.
  ASSERT_TRUE(auth_.DisableUser(uid));
  auto disabled = fb.SignIn("ayse@example.com", "Dogru-Parola1");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Message, "Bu hesap devre dışı.");
  {
    Firebase restarted;
    EXPECT_FALSE(restarted.Restore());
    EXPECT_EQ(getSecret(kRefreshTokenSecret), "");
    EXPECT_NE(log().find("Oturum geri yüklenemedi: "), std::string::npos);
  }

  // Projects with e-mail enumeration protection answer one code for both mistakes.
  ASSERT_FALSE(auth_.CreateUser("veli@example.com", "Parola-2").empty());
  ASSERT_TRUE(auth_.SetEmailPrivacy(true));
  auto r = fb.SignIn("veli@example.com", "yanlis");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "E-posta veya şifre hatalı.");
  ASSERT_TRUE(fb.SignIn("veli@example.com", "Parola-2"));

  fb.SignOut();
  EXPECT_FALSE(fb.SignedIn());
  EXPECT_EQ(fb.Email(), "");
  auto t = fb.Token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message, "Giriş gerekli.");
  Firebase afterSignOut;
  EXPECT_FALSE(afterSignOut.Restore());
}

TEST_F(Emulator, CustomTokenSignInAndDocuments) {
  // The pairing flow hands over a custom token; the lookup finds the user and its e-mail.
  const std::string uid = auth_.CreateUser("telefon@example.com", "Parola-3");
  ASSERT_FALSE(uid.empty());
  Firebase fb;
  ASSERT_TRUE(fb.SignInWithCustomToken(AuthEmulator::UnsignedCustomToken(uid)));
  EXPECT_EQ(fb.UID(), uid);
  EXPECT_EQ(fb.Email(), "telefon@example.com");
  EXPECT_NE(log().find("Telefonla eşlenerek giriş yapıldı (uid …"), std::string::npos);

  // A new user id in a custom token makes a new account without an e-mail.
  Firebase other;
  ASSERT_TRUE(other.SignInWithCustomToken(AuthEmulator::UnsignedCustomToken("paired-user-1")));
  EXPECT_EQ(other.UID(), "paired-user-1");
  EXPECT_EQ(other.Email(), "");

  auto bad = fb.SignInWithCustomToken("not-a-token");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "Giriş yapılamadı.");
  EXPECT_EQ(fb.UID(), uid);  // a failed sign-in leaves the session alone

  // The emulator's ID token goes to the document database as the bearer.
  test::FakeFirestore fs;
  ASSERT_TRUE(fs.Ready());
  FirebaseConfig cfg = FirebaseConfig::FromBuild();
  cfg.DocumentsBase = fs.DocumentsBase();
  Firebase withDocs(cfg);
  ASSERT_TRUE(withDocs.SignInWithCustomToken(AuthEmulator::UnsignedCustomToken(uid)));
  ASSERT_TRUE(withDocs.CreateDocument("users/" + uid + "/events", {{"type", "hms"}}));
  auto tok = withDocs.Token();
  ASSERT_TRUE(tok);
  EXPECT_EQ(fs.Requests().back()["auth"], "Bearer " + *tok);
  EXPECT_EQ(log().find(*tok), std::string::npos);
}

}  // namespace
}  // namespace tavlo
