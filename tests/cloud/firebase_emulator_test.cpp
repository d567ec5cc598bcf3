// Sign-in against the real Firebase Auth emulator, and the security rules of the document
// database for its users. The Auth emulator's start-up is slow, so each TEST covers a whole story
// with one emulator.
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/log.h"
#include "cloud/firebase.h"
#include "cloud/firestore_codec.h"
#include "cloud/secrets.h"
#include "support/firebase_emulator.h"
#include "support/firestore_emulator.h"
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
    ASSERT_TRUE(docs_.Use());
    setupLogAt(data_ / "tavlo.log");
  }
  std::string log() const { return test::readFile(data_ / "tavlo.log"); }

  TempDir data_;
  ScopedEnv dataEnv_{"TAVLO_DATA_DIR", data_.Path()};
  ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::FirestoreEmulator docs_;
  AuthEmulator auth_{0, docs_.Project()};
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

  // The emulator's ID token goes to the document database as the bearer, and lets the user in.
  Firebase withDocs;
  ASSERT_TRUE(withDocs.SignInWithCustomToken(AuthEmulator::UnsignedCustomToken(uid)));
  ASSERT_TRUE(withDocs.CreateDocument("users/" + uid + "/events", {{"type", "hms"}}));
  auto tok = withDocs.Token();
  ASSERT_TRUE(tok);
  EXPECT_EQ(docs_.Requests().back()["auth"], "Bearer " + *tok);
  EXPECT_EQ(docs_.Documents("users/" + uid + "/events/").size(), 1u);
  EXPECT_EQ(log().find(*tok), std::string::npos);
}

// The repository's security rules, as the emulator enforces them for users of the Auth emulator:
// each signed-in user reaches only the collections of their own tree, and there only as far as
// the hub and the phone need.
TEST_F(Emulator, RulesKeepEachUserToTheirOwnDocuments) {
  const std::string a = auth_.CreateUser("ayse@example.com", "Parola-A1");
  const std::string b = auth_.CreateUser("baris@example.com", "Parola-B2");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  Firebase ayse, baris;
  ASSERT_TRUE(ayse.SignIn("ayse@example.com", "Parola-A1"));
  ASSERT_TRUE(baris.SignIn("baris@example.com", "Parola-B2"));
  const std::string home = "users/" + a;

  // Ayşe in her own tree: what the phone and the hub do there.
  for (const char* path : {"/printers/p1", "/spools/s1", "/filamentTypes/t1", "/liveJobs/p1", "/meta/hubwake",
                           "/meta/hubcamimg_p1"}) {
    auto w = ayse.SetDocument(home + path, {{"id", "x"}});
    EXPECT_TRUE(w) << path << ": " << (w ? "" : w.error().Message);
  }
  ASSERT_TRUE(ayse.CreateDocument(home + "/events", {{"type", "hms"}}));
  ASSERT_TRUE(ayse.SetDocument(home + "/liveJobs/p1", {{"progress", 40}}));  // replaced, as every update
  EXPECT_TRUE(ayse.GetDocument(home + "/liveJobs/p1").value_or(std::nullopt).has_value());
  auto printers = ayse.QueryWhere(home, "printers", {{"id", "x"}}, 10);
  ASSERT_TRUE(printers) << printers.error().Message;
  EXPECT_EQ(printers->size(), 1u);
  auto spools = ayse.GetDocuments({home + "/spools/s1", home + "/filamentTypes/t1"});
  ASSERT_TRUE(spools) << spools.error().Message;
  EXPECT_EQ(spools->size(), 2u);
  EXPECT_TRUE(ayse.DeleteDocument(home + "/meta/hubcamimg_p1"));
  const std::string event = documentId(docs_.Documents(home + "/events/").begin().key());

  // Barış, signed in as himself, reaches none of it through the service's REST interface: not to
  // read, list, write, add or delete. (The hub's own client does not even ask for another
  // user's documents, so this goes round it.)
  auto rest = [&](Firebase* who, const std::string& method, const std::string& path, const Record& body = nullptr) {
    HttpRequest req;
    req.Method = method;
    req.URL = docs_.DocumentsBase() + path;
    req.Headers = {{"Content-Type", "application/json"}};
    if (who) req.Headers.emplace_back("Authorization", "Bearer " + who->Token().value_or(""));
    if (!body.is_null()) req.Body = body.dump();
    auto resp = httpDo(req);
    return resp ? resp->Status : 0L;
  };
  const std::string names = "projects/" + docs_.Project() + "/databases/(default)/documents/";
  const Record forged = {{"fields", {{"type", {{"stringValue", "forged"}}}}}};
  for (const std::string& p : {std::string("/printers/p1"), std::string("/spools/s1"), std::string("/liveJobs/p1"),
                               std::string("/meta/hubwake"), "/events/" + event}) {
    EXPECT_EQ(rest(&baris, "GET", "/" + home + p), 403) << p;
    EXPECT_EQ(rest(&baris, "PATCH", "/" + home + p, forged), 403) << p;
  }
  EXPECT_EQ(rest(&baris, "POST", ":batchGet", {{"documents", {names + home + "/spools/s1"}}}), 403);
  for (const char* collection : {"printers", "events", "meta"}) {
    EXPECT_EQ(rest(&baris, "POST", "/" + home + ":runQuery", {{"structuredQuery", {{"from", {{{"collectionId", collection}}}}}}}),
              403)
        << collection;
  }
  EXPECT_EQ(rest(&baris, "POST", "/" + home + "/events?documentId=forged", forged), 403);
  EXPECT_EQ(rest(&baris, "POST", "/" + home + "/meta", forged), 403);
  EXPECT_EQ(rest(&baris, "DELETE", "/" + home + "/meta/hubwake"), 403);
  // His own tree is his; hers is as she left it.
  EXPECT_EQ(rest(&baris, "POST", "/users/" + b + "/events?documentId=e1", forged), 200);
  EXPECT_EQ(docs_.Documents(home + "/").size(), 6u) << docs_.Documents(home + "/").dump();
  EXPECT_EQ(docs_.Fields(home + "/printers/p1")["id"]["stringValue"], "x");

  // Ayşe herself: an event once written is not changed, a live job not deleted, and nothing
  // outside the collections in use is reachable.
  EXPECT_EQ(rest(&ayse, "PATCH", "/" + home + "/events/" + event, forged), 403);
  EXPECT_EQ(rest(&ayse, "DELETE", "/" + home + "/liveJobs/p1"), 403);
  for (std::string p : {home + "/other/x", home + "/printers/p1/sub/x", home, std::string("top/x"), "users/" + b + "/meta/x"}) {
    EXPECT_EQ(rest(&ayse, "PATCH", "/" + p, forged), 403) << p;
    EXPECT_EQ(rest(&ayse, "GET", "/" + p), 403) << p;
  }

  // Without a token nothing is readable.
  EXPECT_EQ(rest(nullptr, "GET", "/" + home + "/printers/p1"), 403);
}

}  // namespace
}  // namespace tavlo
