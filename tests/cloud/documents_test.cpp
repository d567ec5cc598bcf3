// The document client against the Cloud Firestore emulator: every operation, its error texts,
// unreadable answers, and that ids from outside never change which document a URL names.
#include <gtest/gtest.h>

#include "cloud/account_docs.h"
#include "cloud/firebase.h"
#include "cloud/firestore_codec.h"
#include "support/firestore_emulator.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using Json = Record;
using test::FirestoreEmulator;
using test::ScopedEnv;
using test::TempDir;

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Use());
    fb_ = std::make_unique<Firebase>();
    // A token set as a sign-in would leave it: user u1's, which the rules let into users/u1 only.
    token_ = fs_.IdToken("u1");
    fb_->ApplyForTest(token_, "test-refresh-token", 3600, "u1");
  }

  std::string prefix() const { return "/v1/projects/" + fs_.Project() + "/databases/(default)/documents"; }
  Json lastRequest() const { return fs_.Requests().back(); }

  TempDir data_;
  ScopedEnv dataEnv_{"TAVLO_DATA_DIR", data_.Path()};
  ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  FirestoreEmulator fs_;
  std::unique_ptr<Firebase> fb_;
  std::string token_;
};

TEST_F(Documents, CreateGetReplaceDelete) {
  ASSERT_TRUE(fb_->CreateDocument("users/u1/events", {{"type", "hms"}, {"n", 5}}));
  Json req = lastRequest();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], prefix() + "/users/u1/events");
  EXPECT_EQ(req["auth"], "Bearer " + token_);
  EXPECT_EQ(req["body"]["fields"]["n"], Json({{"integerValue", "5"}}));
  Json docs = fs_.Documents("users/u1/events/");
  ASSERT_EQ(docs.size(), 1u);

  ASSERT_TRUE(fb_->SetDocument("users/u1/meta/hubcamimg_p1", {{"a", 1}, {"b", "x"}}));
  EXPECT_EQ(lastRequest()["method"], "PATCH");
  EXPECT_EQ(lastRequest()["query"], "");  // no field mask: the whole document is replaced
  ASSERT_TRUE(fb_->SetDocument("users/u1/meta/hubcamimg_p1", {{"b", "y"}}));
  auto got = fb_->GetDocument("users/u1/meta/hubcamimg_p1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, Json({{"b", "y"}}));  // "a" is gone, and no "_id"

  // (A camera picture: the hub deletes those; the rules let nobody delete a live job.)
  ASSERT_TRUE(fb_->DeleteDocument("users/u1/meta/hubcamimg_p1"));
  auto gone = fb_->GetDocument("users/u1/meta/hubcamimg_p1");
  ASSERT_TRUE(gone) << gone.error().Message;
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(fb_->DeleteDocument("users/u1/meta/hubcamimg_p1"));  // already gone: fine
}

TEST_F(Documents, BatchGetSkipsMissingAndAddsIds) {
  fs_.Put("users/u1/spools/s1", {{"id", {{"stringValue", "s1"}}}});
  fs_.Put("users/u1/spools/s3", {{"id", {{"stringValue", "s3"}}}, {"w", {{"integerValue", "7"}}}});
  auto got = fb_->GetDocuments({"users/u1/spools/s1", "users/u1/spools/s2", "users/u1/spools/s3"});
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]["_id"], "s1");
  EXPECT_EQ((*got)[1]["_id"], "s3");
  EXPECT_EQ((*got)[1]["w"], 7.0);
  Json req = lastRequest();
  EXPECT_EQ(req["path"], prefix() + ":batchGet");
  EXPECT_EQ(req["body"]["documents"][1], "projects/" + fs_.Project() + "/databases/(default)/documents/users/u1/spools/s2");

  size_t before = fs_.Requests().size();
  auto none = fb_->GetDocuments({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fs_.Requests().size(), before);  // nothing sent
}

TEST_F(Documents, QueriesUseBareOrCompositeFiltersAndLimit) {
  // Builds fields already in the typed wire form, since Put stores them as given, while the
  // client's own calls take plain values.
  auto printer = [](bool farm, bool mon) {
    return Json{{"isInFarm", {{"booleanValue", farm}}}, {"isMonitored", {{"booleanValue", mon}}}};
  };
  fs_.Put("users/u1/printers/a", printer(true, true));
  fs_.Put("users/u1/printers/b", printer(true, false));
  fs_.Put("users/u1/printers/c", printer(true, true));
  fs_.Put("users/u2/printers/d", printer(true, true));  // another user's: never returned

  auto both = fb_->QueryWhere("users/u1", "printers", {{"isInFarm", true}, {"isMonitored", true}}, 300);
  ASSERT_TRUE(both) << both.error().Message;
  // Printer b fails on isMonitored, which leaves a and c. A filter that looked at isInFarm alone
  // would give three.
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0]["_id"], "a");
  EXPECT_EQ((*both)[1]["_id"], "c");
  Json q = lastRequest()["body"]["structuredQuery"];
  EXPECT_EQ(lastRequest()["path"], prefix() + "/users/u1:runQuery");
  EXPECT_EQ(q["from"], Json::array({{{"collectionId", "printers"}}}));
  EXPECT_EQ(q["where"]["compositeFilter"]["op"], "AND");
  EXPECT_EQ(q["where"]["compositeFilter"]["filters"].size(), 2u);
  EXPECT_EQ(q["limit"], 300);

  auto one = fb_->QueryWhere("users/u1", "printers", {{"isMonitored", false}}, 300);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["_id"], "b");
  q = lastRequest()["body"]["structuredQuery"];
  // A single condition is sent as a plain fieldFilter; the AND wrapper appears only when there are
  // several, as in the query above.
  EXPECT_EQ(q["where"], Json({{"fieldFilter",
                               {{"field", {{"fieldPath", "isMonitored"}}}, {"op", "EQUAL"}, {"value", {{"booleanValue", false}}}}}}));

  auto limited = fb_->QueryWhere("users/u1", "printers", {{"isInFarm", true}}, 1);
  ASSERT_TRUE(limited);
  // Printers a, b and c all match isInFarm, so the single result comes from the limit and not from
  // the filter.
  EXPECT_EQ(limited->size(), 1u);

  // Text equalities, limit 20; an empty answer ([{readTime}]) is an empty list.
  fs_.Put("users/u1/meta/c1", {{"kind", {{"stringValue", "hubcmd"}}}, {"status", {{"stringValue", "pending"}}}});
  fs_.Put("users/u1/meta/c2", {{"kind", {{"stringValue", "hubcmd"}}}, {"status", {{"stringValue", "done"}}}});
  auto pending = fb_->QueryEqual("users/u1", "meta", {{"kind", "hubcmd"}, {"status", "pending"}});
  ASSERT_TRUE(pending);
  // c2 has the same kind and differs only in status, so one result shows that both equalities were
  // applied.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["_id"], "c1");
  EXPECT_EQ(lastRequest()["body"]["structuredQuery"]["limit"], 20);
  auto empty = fb_->QueryEqual("users/u1", "meta", {{"kind", "hubcam"}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Documents, ErrorTextsPerOperation) {
  struct Case {
    const char* Name;
    std::function<Result<>()> Call;
    std::string Want;
  };
  auto ok = [](auto r) -> Result<> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  std::vector<Case> cases = {
      {"create", [&] { return fb_->CreateDocument("users/u1/events", {{"a", 1}}); }, "Firestore yazma hatası 503"},
      {"set", [&] { return fb_->SetDocument("users/u1/liveJobs/p", {{"a", 1}}); }, "Firestore yazma hatası 503"},
      {"get", [&] { return ok(fb_->GetDocument("users/u1/meta/hubwake")); }, "Firestore okuma hatası 503"},
      {"batch", [&] { return ok(fb_->GetDocuments({"users/u1/spools/s"})); }, "Firestore okuma hatası 503"},
      {"delete", [&] { return fb_->DeleteDocument("users/u1/meta/x"); }, "Firestore silme hatası 503"},
      {"query", [&] { return ok(fb_->QueryEqual("users/u1", "meta", {{"kind", "hubcam"}})); }, "Firestore sorgu hatası 503"},
  };
  for (const auto& c : cases) {
    fs_.Fault(503);
    auto r = c.Call();
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message, c.Want) << c.Name;
    EXPECT_EQ(r.error().Code, 503) << c.Name;
  }
  // Only 200 counts for a replace; 201 is fine for a create.
  fs_.CannedAnswer(201, "{}");
  EXPECT_FALSE(fb_->SetDocument("users/u1/liveJobs/p", {{"a", 1}}));
  fs_.CannedAnswer(201, "{}");
  EXPECT_TRUE(fb_->CreateDocument("users/u1/events", {{"a", 1}}));
  // The service's 403 for a document outside the user's rights.
  fs_.Fault(403);
  auto denied = fb_->GetDocument("users/u1/meta/hubwake");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message, "Firestore okuma hatası 403");
  // Another user's documents are never asked for with this user's token.
  size_t before = fs_.Requests().size();
  auto other = {fb_->SetDocument("users/u2/liveJobs/p", {{"a", 1}}), fb_->CreateDocument("users/u2/events", {{"a", 1}}, "x"),
                ok(fb_->GetDocuments({"users/u2/spools/s"})), ok(fb_->QueryEqual("users/u2", "meta", {{"kind", "hubcam"}})),
                fb_->DeleteDocument("users/u2/meta/x")};
  for (const auto& r : other) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, Firebase::kAccountChanged);
  }
  EXPECT_FALSE(fb_->GetDocuments({"users/u1/spools/s", "users/u2/spools/s"})) << "one batch for two users";
  EXPECT_EQ(fs_.Requests().size(), before);
}

// A 200 that cannot be read as what was asked (a proxy's page, an answer cut short or past the
// read limit, an object, a list of junk) is a failed read, never an empty result: an empty
// printer list would stop watching every printer.
TEST_F(Documents, UnreadableSuccessAnswersAreFailedReads) {
  const std::string huge = R"({"fields":{"a":{"stringValue":")" + std::string(Firebase::kDocumentAnswerMax, 'x') + "\"}}}";
  const std::string hugeList = "[" + std::string(Firebase::kDocumentAnswerMax, ' ') + "]";
  for (std::string body : {std::string("<html>proxy</html>"), std::string("{\"trunc"), std::string(""), huge}) {
    fs_.CannedAnswer(200, body);
    auto doc = fb_->GetDocument("users/u1/meta/hubwake");
    EXPECT_FALSE(doc) << body.substr(0, 40);
  }
  for (std::string body : {std::string("<html>proxy</html>"), std::string("[{\"document\":{\"name\":\"a"), std::string(""),
                           std::string("{\"document\":{}}"), std::string("[1,2,3]"), std::string("[{\"junk\":true}]"),
                           std::string(R"([{"readTime":"x"},{"document":"junk"}])"), hugeList}) {
    fs_.CannedAnswer(200, body);
    EXPECT_FALSE(fb_->GetDocuments({"users/u1/spools/s"})) << body.substr(0, 40);
    fs_.CannedAnswer(200, body);
    EXPECT_FALSE(fb_->QueryEqual("users/u1", "meta", {{"kind", "hubcmd"}})) << body.substr(0, 40);
  }
  // What the service answers for no match is an empty result.
  fs_.CannedAnswer(200, R"([{"readTime":"2027-01-04T10:00:00.000001Z","done":true}])");
  auto none = fb_->QueryEqual("users/u1", "meta", {{"kind", "hubcmd"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Documents, IdsFromOutsideNameOneDocument) {
  // Characters that mean something in a URL stay inside their segment.
  const std::string id = "a?b=1&c#d%2Fe f:g";
  // Unescaped, the "?" would start a query and the "#" would end the path. The "%2F" already in
  // the id needs its percent sign escaped too, or it would be decoded to a slash and split the id.
  ASSERT_TRUE(fb_->SetDocument("users/u1/liveJobs/" + id, {{"x", 1}}));
  EXPECT_EQ(lastRequest()["query"], "");
  EXPECT_FALSE(fs_.Fields("users/u1/liveJobs/" + id).is_null()) << fs_.Documents().dump();
  auto back = fb_->GetDocument("users/u1/liveJobs/" + id);
  ASSERT_TRUE(back && back->has_value());

  // Paths that would climb out or name nothing are refused without a request.
  size_t before = fs_.Requests().size();
  // The cases are a climb at the end, a climb in the middle that would land in u2, a single dot,
  // an empty middle segment, an empty path, and a trailing slash that leaves the last segment
  // empty.
  for (std::string bad : {"users/u1/liveJobs/..", "users/u1/../u2/liveJobs/p", "users/u1/liveJobs/.", "users//x/y", "",
                          "users/u1/liveJobs/p/"}) {
    auto r = fb_->SetDocument(bad, {{"x", 1}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message, "geçersiz belge yolu") << bad;
    EXPECT_FALSE(fb_->GetDocument(bad)) << bad;
    EXPECT_FALSE(fb_->DeleteDocument(bad)) << bad;
  }
  // One bad path fails the whole batch, even though the first one is fine; missing documents, by
  // contrast, are just left out.
  EXPECT_FALSE(fb_->GetDocuments({"users/u1/spools/ok", "users/u1/spools/.."}));
  EXPECT_FALSE(fb_->QueryEqual("users/../x", "meta", {{"kind", "hubcmd"}}));
  // The collection is checked as well as the parent: it must be a single segment, so a slash in it
  // is refused.
  EXPECT_FALSE(fb_->QueryEqual("users/u1", "meta/evil", {{"kind", "hubcmd"}}));
  // Covers every refused call since the count was taken: none of them reached the fake.
  EXPECT_EQ(fs_.Requests().size(), before);

  // The path builders refuse ids that cannot be one segment.
  EXPECT_EQ(docs::liveJobPath("u1", "a/b"), "");
  // The builders report a refusal as an empty path. The client rejects an empty path too, so
  // passing the result straight on fails without a request.
  EXPECT_EQ(docs::camImagePath("u1", ".."), "");
  EXPECT_EQ(docs::camImagePath("u1", "a/../../x"), "");
  EXPECT_EQ(docs::metaDocPath("u1", "c?1"), "users/u1/meta/c?1");  // escaped later, by the client
  EXPECT_EQ(docs::liveJobPath("", "p"), "");
  EXPECT_EQ(docs::hubRecordPath("u1", "dev-1"), "users/u1/meta/hub_dev-1");
}

TEST_F(Documents, SignedOutOrUnreachableMakesNoRequest) {
  fb_->SignOut();
  auto r = fb_->CreateDocument("users/u1/events", {{"a", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Giriş gerekli.");
  // Code has more than one source: kAuthError here, the HTTP status when the service answers, and
  // curl's own number when the transfer fails.
  EXPECT_EQ(r.error().Code, kAuthError);
  EXPECT_TRUE(fs_.Requests().empty());

  // A service that does not answer in time is a transport error, not a status.
  FirebaseConfig cfg = FirebaseConfig::FromBuild();
  cfg.Timeout = std::chrono::milliseconds(500);
  Firebase slow(cfg);
  // This client needs its own tokens; signed out, it would stop at the sign-in error and never get
  // as far as the timeout.
  slow.ApplyForTest("t", "r", 3600, "u1");
  fs_.Fault(0, 1, 3.0);
  auto late = slow.GetDocument("users/u1/meta/hubwake");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code, 28);  // CURLE_OPERATION_TIMEDOUT

  cfg.DocumentsBase = "http://127.0.0.1:" + std::to_string(test::freePort()) + "/v1/projects/p/databases/(default)/documents";
  Firebase nowhere(cfg);
  nowhere.ApplyForTest("t", "r", 3600, "u1");
  EXPECT_FALSE(nowhere.SetDocument("users/u1/liveJobs/p", {{"a", 1}}));
}

// What the proxy plays the service's network doing: a lost answer (the write landed, the client
// sees a transport error, so a retry meets the stored document), an outage (nothing reaches the
// service until it ends) and a share of failing writes (reads pass).
TEST_F(Documents, LostAnswersOutagesAndFailingWritesThroughTheProxy) {
  fs_.LoseAnswer(1, "/events");
  auto lost = fb_->CreateDocument("users/u1/events", {{"type", "hms"}});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Code, 18) << lost.error().Message;  // CURLE_PARTIAL_FILE: no whole answer
  EXPECT_EQ(fs_.Documents("users/u1/events/").size(), 1u);
  EXPECT_EQ(fs_.Requests().back()["status"], 0);

  fs_.SetDown(true);
  auto down = fb_->SetDocument("users/u1/meta/hub_d1", {{"a", 1}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Code, 52) << down.error().Message;  // CURLE_GOT_NOTHING
  EXPECT_FALSE(fb_->GetDocument("users/u1/meta/hub_d1"));
  EXPECT_TRUE(fs_.Fields("users/u1/meta/hub_d1").is_null());
  EXPECT_EQ(fs_.Requests().back()["status"], 0);
  fs_.SetDown(false);
  EXPECT_TRUE(fb_->SetDocument("users/u1/meta/hub_d1", {{"a", 1}}));

  fs_.FailShare(0.5);
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    auto w = fb_->SetDocument("users/u1/meta/hub_d1", {{"a", i}});
    if (!w) {
      EXPECT_EQ(w.error().Message, "Firestore yazma hatası 503");
      ++failed;
    }
    EXPECT_TRUE(fb_->GetDocument("users/u1/meta/hub_d1")) << "a read failed";
  }
  EXPECT_GT(failed, 5);
  EXPECT_LT(failed, 35);
  fs_.FailShare(0);
  EXPECT_TRUE(fb_->SetDocument("users/u1/meta/hub_d1", {{"a", 1}}));
}

TEST_F(Documents, AccountDocumentsAsStored) {
  using namespace std::chrono;
  TimePoint t = sys_days{year{2024} / 6 / 1} + hours{12};
  docs::EventDoc ev{"print_finished", "p1", "X1C", "Baskı bitti", "benchy · 12 g", "dev1", t, "", Json{{"name", "benchy"}}};
  ASSERT_TRUE(fb_->CreateDocument(docs::eventsCollection("u1"), ev.ToRecord()));
  Json stored = fs_.Documents("users/u1/events/").begin().value()["fields"];
  EXPECT_EQ(stored["createdAt"], Json({{"timestampValue", "2024-06-01T12:00:00Z"}}));
  // The empty text before the job is the slot. It is left out of the record instead of being
  // stored as an empty string.
  EXPECT_FALSE(stored.contains("slot"));
  EXPECT_EQ(stored["job"]["mapValue"]["fields"]["name"], Json({{"stringValue", "benchy"}}));
  for (const char* k : {"type", "printerId", "printerName", "title", "body", "originDeviceId"}) {
    EXPECT_TRUE(stored[k].contains("stringValue")) << k;
  }

  docs::CamImageDoc img{"p1", t, std::string("\xff\xd8\xff", 3), ""};
  ASSERT_TRUE(fb_->SetDocument(docs::camImagePath("u1", "p1"), img.ToRecord()));
  stored = fs_.Fields("users/u1/meta/hubcamimg_p1");
  // The three bytes ff d8 ff are 24 bits, which make exactly four base64 characters, "/9j/", with
  // no padding.
  EXPECT_EQ(stored["jpeg"], Json({{"bytesValue", "/9j/"}}));
  EXPECT_EQ(stored["kind"], Json({{"stringValue", "hubcamimg"}}));
  EXPECT_FALSE(stored.contains("error"));
  // Jpeg is still filled at this point. Once an error is set the record carries only the error,
  // and the replacing write removes the image stored before.
  img.Error = "not_watched";
  ASSERT_TRUE(fb_->SetDocument(docs::camImagePath("u1", "p1"), img.ToRecord()));
  stored = fs_.Fields("users/u1/meta/hubcamimg_p1");
  EXPECT_FALSE(stored.contains("jpeg"));
  EXPECT_EQ(stored["error"], Json({{"stringValue", "not_watched"}}));

  docs::CommandResultDoc cmd{"p1", "pause", kZeroTime, t, "dev1", docs::kStatusFailed, "expired"};
  ASSERT_TRUE(fb_->SetDocument(docs::metaDocPath("u1", "c1"), cmd.ToRecord()));
  stored = fs_.Fields("users/u1/meta/c1");
  // The zero time is written as a timestamp in year 1 rather than left out, so a reader finds
  // createdAt even when no time was known.
  EXPECT_EQ(stored["createdAt"], Json({{"timestampValue", "0001-01-01T00:00:00Z"}}));
  EXPECT_EQ(stored["error"], Json({{"stringValue", "expired"}}));
  cmd.Status = docs::kStatusDone;
  // The error text is still set in the struct; the record includes it for the failed status and
  // drops it for done.
  EXPECT_FALSE(cmd.ToRecord().contains("error"));

  docs::HubRecordDoc hub{"dev1", "pc", "0.9.7", "linux", t, {"p1", "p2"}};
  ASSERT_TRUE(fb_->SetDocument(docs::hubRecordPath("u1", "dev1"), hub.ToRecord()));
  stored = fs_.Fields("users/u1/meta/hub_dev1");
  EXPECT_EQ(stored["kind"], Json({{"stringValue", "hub"}}));
  EXPECT_EQ(stored["printerIds"]["arrayValue"]["values"].size(), 2u);

  // A live-job document keeps only the keys of its last write.
  Json live1 = docs::liveJobDoc({{"name", "a"}, {"progress", 10}, {"ams", {{"x", 1}}}}, "X1C", "dev1", t);
  ASSERT_TRUE(fb_->SetDocument(docs::liveJobPath("u1", "p1"), live1));
  ASSERT_TRUE(fb_->SetDocument(docs::liveJobPath("u1", "p1"), docs::liveJobDoc({{"name", "b"}}, "X1C", "dev1", t)));
  auto live = fb_->GetDocument(docs::liveJobPath("u1", "p1"));
  ASSERT_TRUE(live && live->has_value());
  // The second write had only a name, so progress and ams from the first are gone. The other three
  // keys are added by liveJobDoc, and the timestamp is read back as plain text.
  EXPECT_EQ(**live, Json({{"name", "b"}, {"updatedAt", "2024-06-01T12:00:00Z"}, {"source", "dev1"}, {"printerName", "X1C"}}));
}

TEST_F(Documents, LargestCameraImageFitsOneDocument) {
  docs::CamImageDoc img{"p1", now(), std::string(921600, '\x5a'), ""};
  // In base64 these 921600 bytes become 1228800 characters, so the request body is over 1 MiB
  // although the image itself is under it.
  ASSERT_TRUE(fb_->SetDocument(docs::camImagePath("u1", "p1"), img.ToRecord()));
  // What the service refuses comes back as the write error with its status.
  img.Jpeg.assign(1100000, '\x5a');
  // 1100000 bytes is more than the 1048576 that Firestore allows for a document. The client does
  // not check the size itself, so the refusal arrives as status 400.
  auto r = fb_->SetDocument(docs::camImagePath("u1", "p1"), img.ToRecord());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Firestore yazma hatası 400");
}

}  // namespace
}  // namespace tavlo
