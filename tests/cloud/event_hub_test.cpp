#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <csignal>
#include <sys/resource.h>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "cloud/event_hub.h"
#include "cloud/firebase.h"
#include "support/firestore_emulator.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

class RecordingRelay : public RelayLink {
 public:
  std::atomic<bool> Up{false};
  std::atomic<bool> Writes{true};
  std::mutex Mu;
  std::vector<Record> Sent;
  std::string Account = "user1";  // whose connection it is
  bool Active() override { return Up; }
  bool Send(const Record& msg, const std::string& uid) override {
    if (uid != Account) return false;
    std::lock_guard lock(Mu);
    Sent.push_back(msg);
    return Writes;
  }
};

// A data folder, a project of the Cloud Firestore emulator and an account client signed in as "user1".
class EventHubTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Use());
    setupLogAt(tmp_ / "tavlo.log");
    fb_ = std::make_unique<Firebase>();
    fb_->ApplyForTest(fs_.IdToken("user1"), "refresh-1", 3600, "user1");
  }
  std::unique_ptr<EventHub> makeHub(EventHubOptions opt = {}, std::string lang = "tr") {
    if (opt.RetryBase == 5000ms) opt.RetryBase = 20ms;
    if (opt.RetryMax == 300000ms) opt.RetryMax = 200ms;
    return std::make_unique<EventHub>(fb_.get(), "tavlo-aabbccddeeff", lang, tmp_ / "seen_events.json", opt);
  }
  nlohmann::json eventDocs() { return fs_.Documents("users/user1/events/"); }
  size_t eventCount() { return eventDocs().size(); }
  static Event ev(std::string type, std::string key, std::string body = "b") {
    Event e;
    e.Type = std::move(type);
    e.PrinterID = "p1";
    e.PrinterName = "Atölye X1";
    e.Body = std::move(body);
    e.DedupKey = std::move(key);
    return e;
  }

  TempDir tmp_;
  ScopedEnv data_{"TAVLO_DATA_DIR", tmp_.Path()};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  FirestoreEmulator fs_;
  std::unique_ptr<Firebase> fb_;
};

}  // namespace

TEST_F(EventHubTest, DuplicateKeysAreDroppedAndRemembered) {
  auto hub = makeHub();
  hub->Emit(ev("print_finished", "bambu:S1|finish|job1"));
  hub->Emit(ev("print_finished", "bambu:S1|finish|job1"));
  hub->Emit(ev("hms", ""));
  hub->Emit(ev("hms", ""));
  ASSERT_TRUE(waitUntil([&] { return eventCount() == 3; }, 10s));
  EXPECT_EQ(hub->Recent().size(), 3u);
  hub->WaitWrittenForTest();
  auto seen = nlohmann::json::parse(readFile(tmp_ / "seen_events.json"));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.contains("bambu:S1|finish|job1"));
  std::string log = readFile(tmp_ / "tavlo.log");
  size_t first = log.find("Olay: print_finished — Atölye X1 b");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Olay: print_finished", first + 1), std::string::npos);

  // After a restart the key is still known.
  hub.reset();
  auto again = makeHub();
  again->Emit(ev("print_finished", "bambu:S1|finish|job1"));
  EXPECT_TRUE(again->Recent().empty());
}

TEST_F(EventHubTest, OldKeysArePrunedAtLoadAndBrokenFilesKeepWhatWasRead) {
  auto text = [](TimePoint t) {
    std::time_t tt = SysClock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char b[40];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S.5Z", &tm);
    return std::string(b);
  };
  writeFile(tmp_ / "seen_events.json", nlohmann::json{{"eight", text(now() - 8 * 24h)}, {"six", text(now() - 6 * 24h)}}.dump());
  {
    auto hub = makeHub();
    hub->Emit(ev("hms", "eight"));
    hub->Emit(ev("hms", "six"));
    ASSERT_EQ(hub->Recent().size(), 1u);
    EXPECT_EQ(hub->Recent()[0].DedupKey, "eight");
  }
  // Cut short in the middle of the second member (a torn append): the first survives, and the
  // file is whole again as soon as the hub has started.
  writeFile(tmp_ / "seen_events.json", "{\"a\":\"" + text(now()) + "\",\"b\":\"20");
  {
    auto hub = makeHub();
    EXPECT_TRUE(nlohmann::json::accept(readFile(tmp_ / "seen_events.json")));
    hub->Emit(ev("hms", "a"));
    hub->Emit(ev("hms", "b"));
    ASSERT_EQ(hub->Recent().size(), 1u);
    EXPECT_EQ(hub->Recent()[0].DedupKey, "b");
  }
  writeFile(tmp_ / "seen_events.json", "not json at all");
  auto hub = makeHub();
  hub->Emit(ev("hms", "a"));
  EXPECT_EQ(hub->Recent().size(), 1u);
}

TEST_F(EventHubTest, KeepsFiftyNewestFirst) {
  fb_->SignOut();
  auto hub = makeHub();
  for (int i = 0; i < 51; ++i) hub->Emit(ev("hms", "", "e" + std::to_string(i)));
  auto recent = hub->Recent();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().Body, "e50");
  EXPECT_EQ(recent.back().Body, "e1");
}

TEST_F(EventHubTest, EventDocumentCarriesEveryField) {
  auto hub = makeHub({}, "en");
  TimePoint before = now();
  Event e = ev("spool_changed", "k1", "Yeni makara");
  e.Slot = "AMS 1 · Yuva 2";
  e.Job = Record{{"name", "benchy"}, {"usedGrams", 12.5}, {"filaments", Record::array()}};
  hub->Emit(e);
  hub->Emit(ev("unknown_kind", "k2"));
  ASSERT_TRUE(waitUntil([&] { return eventCount() == 2; }, 10s));
  nlohmann::json docs = eventDocs();
  nlohmann::json spool, unknown;
  for (auto& [path, doc] : docs.items()) {
    (doc["fields"]["type"]["stringValue"] == "spool_changed" ? spool : unknown) = doc["fields"];
  }
  EXPECT_EQ(spool["title"]["stringValue"], "Spool changed — Atölye X1");
  EXPECT_EQ(spool["printerId"]["stringValue"], "p1");
  EXPECT_EQ(spool["printerName"]["stringValue"], "Atölye X1");
  EXPECT_EQ(spool["body"]["stringValue"], "Yeni makara");
  EXPECT_EQ(spool["originDeviceId"]["stringValue"], "tavlo-aabbccddeeff");
  EXPECT_EQ(spool["slot"]["stringValue"], "AMS 1 · Yuva 2");
  EXPECT_EQ(spool["job"]["mapValue"]["fields"]["name"]["stringValue"], "benchy");
  EXPECT_FALSE(spool.contains("dedupKey"));
  TimePoint created = parseTime(spool["createdAt"]["timestampValue"]);
  EXPECT_GE(created, before - 1s);
  EXPECT_LE(created, now() + 1s);
  EXPECT_EQ(unknown["title"]["stringValue"], "Atölye X1");
  EXPECT_FALSE(unknown.contains("slot"));
  EXPECT_FALSE(unknown.contains("job"));
}

TEST_F(EventHubTest, RetriesInOrderAndNeverGivesUpOnAnOutage) {
  auto hub = makeHub();
  fs_.Fault(500, 2, 0, "/events");
  hub->Emit(ev("hms", "", "first"));
  hub->Emit(ev("hms", "", "second"));
  ASSERT_TRUE(waitUntil([&] { return eventCount() == 2; }, 10s));
  // The first was written before the second, after two failed attempts, each time under the
  // same document id.
  std::vector<std::string> bodies;
  std::set<std::string> firstIds;
  for (auto& r : fs_.Requests()) {
    if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/events")) {
      bodies.push_back(r["body"]["fields"]["body"]["stringValue"]);
      if (bodies.back() == "first") firstIds.insert(r["query"].get<std::string>());
    }
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "first", "first", "second"}));
  ASSERT_EQ(firstIds.size(), 1u);
  EXPECT_NE(firstIds.begin()->find("documentId="), std::string::npos);
  EXPECT_NE(readFile(tmp_ / "tavlo.log").find("Olay hesaba yazılamadı (Firestore yazma hatası 500), tekrar denenecek"),
            std::string::npos);

  // Many more failures than any fixed number of attempts: the event still arrives, then the next.
  fs_.Fault(503, 15, 0, "/events");
  hub->Emit(ev("hms", "", "late"));
  hub->Emit(ev("hms", "", "kept"));
  ASSERT_TRUE(waitUntil([&] { return eventCount() == 4; }, 30s));
  std::set<std::string> written;
  nlohmann::json docs = eventDocs();
  for (auto& [p, d] : docs.items()) written.insert(d["fields"]["body"]["stringValue"].get<std::string>());
  EXPECT_EQ(written, (std::set<std::string>{"first", "second", "late", "kept"}));
  EXPECT_EQ(hub->QueuedForTest(), 0u);
}

// Live-job writes that fail while the events wait for their next try belong to the same outage:
// they must not lengthen the wait, or the live jobs of a busy farm alone put the events' next
// try at the ceiling, minutes after the account is back.
TEST_F(EventHubTest, FailedLiveJobWritesDuringAWaitDoNotLengthenIt) {
  EventHubOptions opt;
  opt.RetryBase = 300ms;
  opt.RetryMax = 120s;
  auto hub = makeHub(opt);
  fs_.SetDown(true);
  hub->Emit(ev("print_finished", "bambu:S1|finish|wait", "bekler"));
  for (int i = 0; i < 40; ++i) {
    hub->UpdateLiveJob("p" + std::to_string(i), "Yazıcı " + std::to_string(i), Record{{"status", "printing"}, {"progress", i}});
    std::this_thread::sleep_for(25ms);
  }
  fs_.SetDown(false);
  // A few doublings of the first wait, far from the ceiling.
  EXPECT_TRUE(waitUntil([&] { return eventCount() == 1; }, 30s)) << readFile(tmp_ / "tavlo.log");
  // And the live jobs that could not be written are written once the account answers.
  EXPECT_TRUE(waitUntil([&] {
    auto live = fs_.Fields("users/user1/liveJobs/p39");
    return !live.is_null() && live["progress"]["integerValue"] == "39";
  }, 30s)) << fs_.Fields("users/user1/liveJobs/p39").dump();
}

// The create of an event whose answer was lost on the way landed all the same: its retry, under
// the same id, meets "already exists" and counts as written. The account holds it once.
TEST_F(EventHubTest, ALostAnswerStillGivesOneDocument) {
  auto hub = makeHub();
  fs_.LoseAnswer(1, "/events");
  hub->Emit(ev("print_finished", "bambu:S1|finish|lost", "once"));
  auto creates = [&] {
    std::vector<int> statuses;
    for (auto& r : fs_.Requests()) {
      if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/events")) statuses.push_back(r["status"]);
    }
    return statuses;
  };
  ASSERT_TRUE(waitUntil([&] { return creates().size() >= 2 && hub->QueuedForTest() == 0; }, 10s)) << fs_.Requests().dump();
  EXPECT_EQ(creates(), (std::vector<int>{0, 409}));
  EXPECT_EQ(eventCount(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(creates().size(), 2u) << "written again after the service said it exists";
}

// What the account has not confirmed waits in the outbox, across a restart, and goes in order
// once the account answers; the outbox is bounded, the oldest going first.
TEST_F(EventHubTest, OutboxSurvivesARestartAndIsBounded) {
  EventHubOptions opt;
  opt.OutboxMaxEvents = 4;
  fs_.Fault(503, 100000, 0, "/events");
  {
    auto hub = makeHub(opt);
    for (int i = 0; i < 6; ++i) hub->Emit(ev("print_finished", "k" + std::to_string(i), "e" + std::to_string(i)));
    hub->WaitWrittenForTest();
    EXPECT_EQ(hub->QueuedForTest(), 4u);
  }
  EXPECT_EQ(listFolderFiles(tmp_ / "outbox").size(), 4u);
  std::string log = readFile(tmp_ / "tavlo.log");
  size_t once = log.find("en eskiler atılıyor");
  EXPECT_NE(once, std::string::npos);
  EXPECT_EQ(log.find("en eskiler atılıyor", once + 1), std::string::npos) << "logged more than once";

  fs_.Reset();
  auto hub = makeHub(opt);
  // Their keys are known: raised again, they are not accepted a second time.
  hub->Emit(ev("print_finished", "k5", "again"));
  EXPECT_TRUE(hub->Recent().empty());
  ASSERT_TRUE(waitUntil([&] { return eventCount() == 4; }, 10s));
  std::vector<std::string> order;
  for (auto& r : fs_.Requests()) {
    if (r["method"] == "POST") order.push_back(r["body"]["fields"]["body"]["stringValue"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"e2", "e3", "e4", "e5"}));
  ASSERT_TRUE(waitUntil([&] { return listFolderFiles(tmp_ / "outbox").empty(); }, 5s));
}

// An event made for one account is written to that account or nowhere, also when another signs
// in meanwhile; it goes once its account is back.
TEST_F(EventHubTest, EventsWaitForTheAccountTheyWereMadeFor) {
  auto hub = makeHub();
  fs_.Fault(503, 100000, 0, "/events");
  hub->Emit(ev("print_finished", "a1", "of user1"));
  hub->WaitWrittenForTest();
  ASSERT_TRUE(waitUntil([&] { return !fs_.Requests().empty(); }, 5s));

  fb_->ApplyForTest(fs_.IdToken("user2"), "refresh-2", 3600, "user2");
  hub->AccountChanged();
  fs_.Reset();
  hub->Emit(ev("print_finished", "b1", "of user2"));
  ASSERT_TRUE(waitUntil([&] { return !fs_.Documents("users/user2/events/").empty(); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fs_.Documents("users/user2/events/").size(), 1u);
  EXPECT_TRUE(eventDocs().empty());
  EXPECT_EQ(hub->QueuedForTest(), 1u);

  fb_->ApplyForTest(fs_.IdToken("user1"), "refresh-1", 3600, "user1");
  hub->AccountChanged();
  ASSERT_TRUE(waitUntil([&] { return eventCount() == 1; }, 10s));
  EXPECT_EQ(eventDocs().begin().value()["fields"]["body"]["stringValue"], "of user1");
  EXPECT_EQ(fs_.Documents("users/user2/events/").size(), 1u);
}

// A full disk: what was accepted still reaches the account, and the de-duplication file stays
// one readable object (a write that fell short is undone) with every key accepted in memory.
TEST_F(EventHubTest, FullDiskLosesNothingAccepted) {
  auto hub = makeHub();
  hub->Emit(ev("print_finished", "before"));
  ASSERT_TRUE(waitUntil([&] { return eventCount() == 1; }, 10s));
  hub->WaitWrittenForTest();
  const std::string path = tmp_ / "seen_events.json";
  const size_t size = readFile(path).size();
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Room for a few bytes more: the next append is cut short, as on a disk that just filled up.
  rlimit tight = old;
  tight.rlim_cur = size + 5;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  hub->Emit(ev("print_finished", "while-full-1", "full 1"));
  hub->Emit(ev("print_finished", "while-full-2", "full 2"));
  hub->WaitWrittenForTest();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  auto seen = nlohmann::json::parse(readFile(path), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << readFile(path);
  EXPECT_TRUE(seen.contains("before"));
  hub->Emit(ev("print_finished", "while-full-1"));
  EXPECT_EQ(hub->Recent().size(), 3u) << "a key accepted while the disk was full was forgotten";
  ASSERT_TRUE(waitUntil([&] { return eventCount() == 3; }, 10s));
}

TEST_F(EventHubTest, SignedOutWritesNothing) {
  fb_->SignOut();
  auto hub = makeHub();
  hub->Emit(ev("hms", "", "x"));
  hub->UpdateLiveJob("p1", "X1", Record{{"name", "a"}});
  ASSERT_TRUE(waitUntil([&] { return hub->QueuedForTest() == 0; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fs_.Requests().empty());
  EXPECT_EQ(hub->Recent().size(), 1u);
}

TEST_F(EventHubTest, LiveJobsGoOverTheRelayWhenReadyElseIntoTheDocument) {
  auto hub = makeHub();
  RecordingRelay relay;
  hub->SetRelay(&relay);
  Record job{{"name", "benchy"}, {"status", "printing"}, {"progress", 40}, {"updatedAt", "old"}};

  relay.Up = true;
  EXPECT_TRUE(hub->RelayLive());
  hub->UpdateLiveJob("p1", "X1", job);
  ASSERT_TRUE(waitUntil([&] { std::lock_guard l(relay.Mu); return relay.Sent.size() == 1; }, 5s));
  {
    std::lock_guard l(relay.Mu);
    Record msg = relay.Sent[0];
    EXPECT_EQ(msg["t"], "job");
    EXPECT_EQ(msg["printerId"], "p1");
    EXPECT_EQ(msg["job"]["name"], "benchy");
    EXPECT_EQ(msg["job"]["source"], "tavlo-aabbccddeeff");
    EXPECT_EQ(msg["job"]["printerName"], "X1");
    EXPECT_NE(parseTime(msg["job"]["updatedAt"]), kZeroTime);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs_.Fields("users/user1/liveJobs/p1").is_null());

  // A failed relay write falls back to the document.
  relay.Writes = false;
  hub->UpdateLiveJob("p1", "X1", job);
  ASSERT_TRUE(waitUntil([&] { return !fs_.Fields("users/user1/liveJobs/p1").is_null(); }, 5s));
  auto doc = fs_.Fields("users/user1/liveJobs/p1");
  EXPECT_EQ(doc["name"]["stringValue"], "benchy");
  EXPECT_EQ(doc["source"]["stringValue"], "tavlo-aabbccddeeff");
  EXPECT_TRUE(doc["updatedAt"].contains("timestampValue"));

  // Not ready: straight to the document; a failure is logged once.
  relay.Up = false;
  EXPECT_FALSE(hub->RelayLive());
  fs_.Fault(500, 1, 0, "/liveJobs/p2");
  hub->UpdateLiveJob("p2", "P2", job);
  ASSERT_TRUE(waitUntil([&] { return readFile(tmp_ / "tavlo.log").find("liveJobs yazılamadı: Firestore") != std::string::npos; }, 5s));
}

// Many updates of one printer's live job in a row: the document ends with the newest.
TEST_F(EventHubTest, BurstOfLiveJobUpdatesEndsWithTheNewest) {
  auto hub = makeHub();
  auto progress = [&] {
    Record doc = fs_.Fields("users/user1/liveJobs/p1");
    if (doc.is_null() || !doc.contains("progress")) return -1.0;
    const Record& v = doc["progress"];
    if (v.contains("integerValue")) return std::stod(v["integerValue"].get<std::string>());
    if (v.contains("doubleValue")) return v["doubleValue"].get<double>();
    return -1.0;
  };
  constexpr int kUpdates = 40;
  for (int i = 1; i <= kUpdates; ++i) {
    hub->UpdateLiveJob("p1", "X1", Record{{"name", "benchy"}, {"status", "printing"}, {"progress", i}});
  }
  ASSERT_TRUE(waitUntil([&] { return progress() == kUpdates; }, 10s)) << progress();
  hub.reset();  // waits for every writer still running
  EXPECT_EQ(progress(), kUpdates) << "an older update written after the newest";
}

// A live job that could not be written is written again once the account answers, unless a newer
// one came meanwhile: the document never stays at an old state, nor goes back to one.
TEST_F(EventHubTest, AFailedLiveJobIsWrittenAgainAndNeverOverANewerOne) {
  auto hub = makeHub();
  fs_.Fault(503, 3, 0, "/liveJobs/p1");
  hub->UpdateLiveJob("p1", "X1", Record{{"name", "benchy"}, {"status", "finished"}, {"progress", 100}});
  ASSERT_TRUE(waitUntil([&] { return !fs_.Fields("users/user1/liveJobs/p1").is_null(); }, 10s));
  EXPECT_EQ(fs_.Fields("users/user1/liveJobs/p1")["status"]["stringValue"], "finished");

  fs_.Fault(503, 1, 0, "/liveJobs/p2");
  hub->UpdateLiveJob("p2", "P2", Record{{"name", "a"}, {"status", "printing"}});
  ASSERT_TRUE(waitUntil([&] { return readFile(tmp_ / "tavlo.log").find("liveJobs yazılamadı") != std::string::npos; }, 5s));
  hub->UpdateLiveJob("p2", "P2", Record{{"name", "a"}, {"status", "finished"}});
  ASSERT_TRUE(waitUntil([&] { return !fs_.Fields("users/user1/liveJobs/p2").is_null(); }, 10s));
  std::this_thread::sleep_for(300ms);  // a retry of the older one would land by now
  EXPECT_EQ(fs_.Fields("users/user1/liveJobs/p2")["status"]["stringValue"], "finished");
}

// The de-duplication file: owner-only, one JSON object of key -> local RFC 3339 time, read whole.
TEST_F(EventHubTest, SeenFileFormModeAndReadLimit) {
  {
    auto hub = makeHub();
    hub->Emit(ev("print_finished", "bambu:S1|finish|job1"));
  }
  struct stat st{};
  ASSERT_EQ(::stat((tmp_ / "seen_events.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = readFile(tmp_ / "seen_events.json");
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"re(\{"bambu:S1\|finish\|job1":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)"\})re")))
      << text;

  // 6 MB of recent keys (a busy farm's week): every one of them is read.
  std::string stamp = Record::parse(text).begin().value().get<std::string>();
  std::string big = "{";
  int keys = 0;
  while (big.size() < 6'000'000) {
    if (keys) big += ',';
    big += "\"key" + std::to_string(keys++) + "\":\"" + stamp + "\"";
  }
  big += "}";
  writeFile(tmp_ / "seen_events.json", big);
  {
    auto hub = makeHub();
    hub->Emit(ev("hms", "key0"));
    hub->Emit(ev("hms", "key" + std::to_string(keys - 1)));
    EXPECT_TRUE(hub->Recent().empty()) << "a key of a large file was not read";
    hub->Emit(ev("hms", "newest"));
    hub->WaitWrittenForTest();
  }
  // The first write after the start rewrote it whole: nothing of it was lost.
  auto hub = makeHub();
  hub->Emit(ev("hms", "key" + std::to_string(keys - 1)));
  hub->Emit(ev("hms", "newest"));
  EXPECT_TRUE(hub->Recent().empty());
}

namespace {
// Bytes this process has handed to write() so far.
int64_t bytesWritten() {
  std::string io = readFile("/proc/self/io");
  auto at = io.find("wchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}
}  // namespace

// A burst of new keys (a filament system with thousands of slots all changed at once, a warning
// code counting up) appends to the de-duplication file instead of rewriting it per key, and the
// file still holds every key, for a restart, also after it was changed behind the hub's back.
TEST_F(EventHubTest, NewKeysAreAppendedInBatchesAndAllSurvive) {
  constexpr int kKeys = 8000;
  const std::string prefix = "creality:10.0.0.9|slot|T1A-" + std::string(40, 'x') + "-";
  int64_t before = bytesWritten();
  ASSERT_GE(before, 0);
  {
    auto hub = makeHub();
    for (int i = 0; i < kKeys; ++i) hub->Emit(ev("spool_changed", prefix + std::to_string(i)));
    hub->WaitWrittenForTest();
    int64_t written = bytesWritten() - before;
    // One rewrite per key wrote about 8000 * 4000 members (2.6 GB); appends write each key about
    // twice, next to the log's own lines.
    EXPECT_LT(written, 64 << 20) << "bytes written for " << kKeys << " keys";
    std::string text = readFile(tmp_ / "seen_events.json");
    auto seen = nlohmann::json::parse(text);
    EXPECT_EQ(seen.size(), size_t(kKeys));
    EXPECT_LT(text.size(), 2 * seen.dump().size() + (64 << 10)) << "appends never compacted";

    // Cut in the middle of an append (a crash), then one more key: the members before the cut
    // are kept and the file is whole again.
    std::string cut = text.substr(0, text.size() - 20);
    writeFile(tmp_ / "seen_events.json", cut);
    hub->Emit(ev("spool_changed", "after-the-cut"));
    hub->WaitWrittenForTest();
    auto repaired = nlohmann::json::parse(readFile(tmp_ / "seen_events.json"));
    EXPECT_EQ(repaired.size(), size_t(kKeys + 1));
  }
  auto hub = makeHub();
  hub->Emit(ev("spool_changed", prefix + "0"));
  hub->Emit(ev("spool_changed", prefix + std::to_string(kKeys - 1)));
  hub->Emit(ev("spool_changed", "after-the-cut"));
  EXPECT_TRUE(hub->Recent().empty()) << "a key was lost";
}

TEST(EventTitle, LanguageAndUnknownTypes) {
  Event e;
  e.PrinterName = "K1";
  struct Case {
    const char* Type;
    const char* Lang;
    const char* Want;
  };
  const Case cases[] = {
      {"print_finished", "tr", "Baskı bitti — K1"},     {"print_error", "tr", "Baskı hata verdi — K1"},
      {"print_paused", "en", "Print paused — K1"},      {"filament_out", "", "Filament ran out — K1"},
      {"hms", "TR", "Printer warning — K1"},            {"spool_changed", "tr", "Makara değişti — K1"},
      {"something_else", "tr", "K1"},
  };
  for (const auto& c : cases) {
    e.Type = c.Type;
    EXPECT_EQ(e.Title(c.Lang), c.Want) << c.Type << " " << c.Lang;
  }
}

// Keys and texts with quotes, control characters or broken UTF-8 (job files are not checked)
// neither break the de-duplication file nor stop the event from reaching the account.
TEST_F(EventHubTest, OddKeysAndTextsSurvive) {
  const std::string odd = "bambu:S1|finish|\"a\\b\nç\x01";
  {
    auto hub = makeHub();
    hub->Emit(ev("print_finished", odd));
    Event broken = ev("print_finished", "bambu:S1|finish|\xff\xfe", "coin\xc3 · 38 g");
    hub->Emit(broken);
    ASSERT_TRUE(waitUntil([&] { return eventCount() == 2; }, 10s));
  }
  auto seen = nlohmann::json::parse(readFile(tmp_ / "seen_events.json"));
  EXPECT_TRUE(seen.contains(odd));
  EXPECT_TRUE(seen.contains("bambu:S1|finish|\xef\xbf\xbd\xef\xbf\xbd"));
  auto hub = makeHub();
  hub->Emit(ev("print_finished", odd));
  EXPECT_TRUE(hub->Recent().empty());
}
