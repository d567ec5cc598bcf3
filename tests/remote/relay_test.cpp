// The relay session against a real WebSocket service over TLS on loopback (tools/fake_relay.py),
// which checks every message the hub sends and lets the test play the phone.
#include "remote/relay.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <thread>

#include "base/log.h"
#include "camera/video_grab.h"
#include "remote/relay_message.h"
#include "support/fake_relay.h"
#include "support/remote_peers.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using test::ScopedEnv;
using test::StubMonitor;
using test::TempDir;
using test::TestHub;
using test::waitUntil;

RelayOptions shortTimes() {
  RelayOptions o;
  o.Dial = 2s;
  o.Write = 2s;
  o.ReadyWait = 500ms;
  o.ReadLimit = 1500ms;
  o.Ping = 200ms;
  o.Reauth = 10min;
  o.Beat = 10min;
  o.Waiting = 100ms;
  o.BackoffMin = 200ms;
  o.BackoffMax = 800ms;
  o.Frame = 150ms;
  o.FirestoreAfter = 60s;
  return o;
}

// A printer whose camera never sends a picture: each request waits the grabber's whole wait.
class SilentCameraMonitor : public StubMonitor {
 public:
  explicit SilentCameraMonitor(std::string id) : StubMonitor(std::move(id)) { Prefer = true; }
  ~SilentCameraMonitor() override { grab_.Stop(); }
  Result<std::string> VideoKeyframe() override {
    return grab_.Keyframe("silent",
                          [](std::shared_ptr<StreamContext> ctx, FrameSink) -> boost::asio::awaitable<Result<>> {
                            co_return co_await ctx->Wait();
                          });
  }

 private:
  VideoGrab grab_;
};

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Ready()) << svc_.Output();
    setupLogAt(logDir_ / "hub.log");
    hub_.Add("P1", std::make_shared<StubMonitor>("P1"));
  }
  void TearDown() override {
    hub_.RelayToBeat = nullptr;
    relay_.reset();
    Record errors = svc_.Errors();
    EXPECT_TRUE(errors.is_array() && errors.empty()) << errors.dump();
  }
  Relay& start(RelayOptions o = shortTimes()) {
    relay_ = std::make_unique<Relay>(&hub_, monoNow(), o);
    hub_.RelayToBeat = relay_.get();
    relay_->Start();
    return *relay_;
  }
  std::string log() { return test::readFile(logDir_ / "hub.log"); }
  bool waitActive() { return waitUntil([&] { return relay_->Active(); }, 10s); }
  size_t count(const std::string& t) { return svc_.Of(t).size(); }

  TempDir logDir_;
  FakeRelay svc_{"127.0.0.100"};
  ScopedEnv url_{"VARNITEL_RELAY_URL", svc_.URL()};
  ScopedEnv ca_{"SSL_CERT_FILE", svc_.CAFile()};
  TestHub hub_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, AnnouncesItselfBeatsKeepsAliveAndCarriesJobs) {
  Relay& r = start();
  ASSERT_TRUE(waitActive()) << svc_.Output();
  ASSERT_TRUE(waitUntil([&] { return count("beat") >= 1 && count("ping") >= 2; }, 5s));
  Record auth = svc_.Of("auth").at(0);
  EXPECT_EQ(auth["token"], "tok-relay-1");
  EXPECT_EQ(auth["role"], "hub");
  EXPECT_EQ(auth["deviceId"], "hub-dev-1");
  EXPECT_EQ(auth["version"], TAVLO_VERSION);
  EXPECT_EQ(auth["platform"], "linux");
  EXPECT_EQ(svc_.Of("beat").at(0)["printerIds"], Record::array({"P1"}));
  EXPECT_TRUE(log().find("Sunucu aktarımına bağlanıldı") != std::string::npos);

  Record job{{"t", "job"}, {"printerId", "P1"},
             {"job", {{"name", "kutu\xff.gcode"}, {"updatedAt", "x"}, {"source", "hub-dev-1"}, {"printerName", "A"}}}};
  EXPECT_TRUE(r.Send(job, "u1"));
  EXPECT_FALSE(r.Send(job, "someone-else")) << "sent on another account's connection";
  ASSERT_TRUE(waitUntil([&] { return count("job") == 1; }, 5s));
  EXPECT_FALSE(r.UseFirestore());
}

TEST_F(RelayTest, UnreachableFromStartUsesDocumentsAfterAMinute) {
  FakeClock clock(SysClock::now());
  ScopedEnv nowhere("VARNITEL_RELAY_URL", "wss://127.0.0.100:" + std::to_string(test::freePort("127.0.0.100")) + "/v1/relay");
  Relay& r = start();
  std::this_thread::sleep_for(300ms);  // a few failed attempts
  clock.Advance(59s);
  EXPECT_FALSE(r.UseFirestore());
  EXPECT_FALSE(r.Active());
  // The minute runs on the monotonic clock: the system clock set back ten minutes delays nothing.
  clock.Set(SysClock::now() - 10min);
  clock.Advance(2s);
  EXPECT_TRUE(r.UseFirestore());
  EXPECT_FALSE(r.Active());
  EXPECT_FALSE(r.Send(Record{{"t", "ping"}}, "u1"));
}

TEST_F(RelayTest, RefusalAndLateReadyEndTheAttemptAndItIsTriedAgain) {
  struct Case {
    const char* Name;
    const char* Answer;
    const char* Code;
    double Delay;
    const char* LogLine;
  } cases[] = {
      {"refused with a code", "refuse", "token_expired", 0, "Sunucu aktarımı reddetti: token_expired"},
      {"ready after the wait", "ready", "", 1.0, nullptr},
      {"no answer", "silent", "", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    svc_.Auth(c.Answer, c.Code, c.Delay);
    int before = static_cast<int>(getNum(svc_.State(), "connections"));
    Relay& r = start();
    ASSERT_TRUE(waitUntil([&] { return getNum(svc_.State(), "connections") >= before + 2; }, 10s));
    EXPECT_FALSE(r.Active());
    if (c.LogLine) {
      EXPECT_NE(log().find(c.LogLine), std::string::npos) << log();
    }
    EXPECT_EQ(log().find("Sunucu aktarımı reddetti: \n"), std::string::npos);
    svc_.Auth("ready");
    EXPECT_TRUE(waitActive());
    relay_.reset();
  }
}

TEST_F(RelayTest, CommandsAreAnsweredWithTheirResults) {
  auto m = std::make_shared<StubMonitor>("Printer-7");
  auto failing = std::make_shared<StubMonitor>("p9");
  failing->CommandError = "yazıcı yanıt vermiyor";
  hub_.Add("Printer-7", m);
  hub_.Add("p9", failing);
  start();
  ASSERT_TRUE(waitActive());
  struct Case {
    const char* Id;
    const char* Printer;
    const char* Action;
    bool Control;
    const char* Error;  // "" = done
  } cases[] = {
      {"c1", "Printer-7", "pause", true, ""},
      {"c2", "PRINTER-7", "resume", true, ""},
      {"c3", "Printer-7", "explode", true, "unsupported"},
      {"c4", "Printer-7", "stop", false, "disabled"},
      {"c5", "nobody", "stop", true, "not_watched"},
      {"c6", "p9", "pause", true, "yazıcı yanıt vermiyor"},
  };
  for (const auto& c : cases) {
    hub_.Switches(c.Control, true);
    svc_.Send({{"t", "cmd"}, {"id", c.Id}, {"printerId", c.Printer}, {"action", c.Action}});
    Record got;
    ASSERT_TRUE(waitUntil([&] {
      for (auto& res : svc_.Of("cmdResult")) {
        if (res["id"] == c.Id) got = res;
      }
      return !got.is_null();
    }, 5s)) << c.Id;
    if (*c.Error) {
      EXPECT_EQ(got["status"], "failed") << c.Id;
      EXPECT_EQ(got["error"], c.Error) << c.Id;
    } else {
      EXPECT_EQ(got["status"], "done") << c.Id;
      EXPECT_FALSE(got.contains("error")) << c.Id;
    }
  }
  EXPECT_EQ(m->TakenCommands(), (std::vector<std::string>{"pause", "resume"}));
  // Messages of the wrong shape are ignored and the connection stays.
  svc_.SendRaw("not json");
  svc_.Send({{"t", "cmd"}, {"id", 5}, {"printerId", "p9"}, {"action", "pause"}});
  svc_.Send({{"t", "cam"}, {"printerId", "P1"}, {"on", "yes"}});
  svc_.Send({{"t", "whatever"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(relay_->Active());
  EXPECT_EQ(failing->TakenCommands().size(), 1u);
  EXPECT_EQ(relay_->CameraStreamsForTest(), 0u);
}

TEST_F(RelayTest, CameraStreamsOncePerPrinterAndEndsWithTheConnection) {
  auto cam = std::make_shared<StubMonitor>("cam1");
  cam->Keyframe = std::string(2000, '\x05');
  cam->Prefer = true;
  hub_.Add("cam1", cam);
  Relay& r = start();
  ASSERT_TRUE(waitActive());
  auto frames = [&](const char* kind) {
    int n = 0;
    for (auto& f : svc_.Of("frame")) n += f.contains(kind) ? 1 : 0;
    return n;
  };
  svc_.Send({{"t", "cam"}, {"printerId", "cam1"}, {"on", true}});
  svc_.Send({{"t", "cam"}, {"printerId", "cam1"}, {"on", true}});
  svc_.Send({{"t", "cam"}, {"printerId", "other"}, {"on", false}});
  ASSERT_TRUE(waitUntil([&] { return frames("h264") >= 3; }, 5s));
  EXPECT_EQ(r.CameraStreamsForTest(), 1u);

  hub_.Switches(true, false);
  ASSERT_TRUE(waitUntil([&] { return frames("error") >= 2; }, 5s));
  for (auto& f : svc_.Of("frame")) {
    if (f.contains("error")) {
      EXPECT_EQ(f["error"], "disabled");
    }
  }
  hub_.Switches(true, true);
  svc_.Send({{"t", "cam"}, {"printerId", "gone"}, {"on", true}});
  ASSERT_TRUE(waitUntil([&] {
    for (auto& f : svc_.Of("frame")) {
      if (f["printerId"] == "gone" && f["error"] == "not_watched") return true;
    }
    return false;
  }, 5s));

  svc_.Send({{"t", "cam"}, {"printerId", "cam1"}, {"on", false}});
  ASSERT_TRUE(waitUntil([&] { return r.CameraStreamsForTest() == 1; }, 5s));
  svc_.Drop();
  ASSERT_TRUE(waitUntil([&] { return r.CameraStreamsForTest() == 0 && !r.Active(); }, 5s));
  size_t after = svc_.Of("frame").size();
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(svc_.Of("frame").size(), after + 1);
}

TEST_F(RelayTest, SpellingsOfOnePrinterShareOneStreamAndOtherPrintersAreStillAnswered) {
  hub_.Add("Camera", std::make_shared<SilentCameraMonitor>("Camera"));
  auto other = std::make_shared<StubMonitor>("P2");
  hub_.Add("P2", other);
  Relay& r = start();
  ASSERT_TRUE(waitActive());
  // "cam" on for every letter case of the id: one printer, one stream to its camera.
  for (int mask = 0; mask < 64; ++mask) {
    std::string id = "camera";
    for (int i = 0; i < 6; ++i) {
      if (mask & (1 << i)) id[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
    }
    svc_.Send({{"t", "cam"}, {"printerId", id}, {"on", true}});
  }
  // Messages are handled in order: once this command is answered, every "cam" was seen.
  auto sent = std::chrono::steady_clock::now();
  svc_.Send({{"t", "cmd"}, {"id", "c1"}, {"printerId", "P2"}, {"action", "pause"}});
  ASSERT_TRUE(waitUntil([&] { return !svc_.Of("cmdResult").empty(); }, 60s));
  EXPECT_EQ(svc_.Of("cmdResult").at(0)["status"], "done");
  EXPECT_EQ(r.CameraStreamsForTest(), 1u);
  // Answered while the camera's requests wait, not behind them (the grabber waits 8 s).
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 6s);
  // Any spelling stops it.
  svc_.Send({{"t", "cam"}, {"printerId", "CAMera"}, {"on", false}});
  EXPECT_TRUE(waitUntil([&] { return r.CameraStreamsForTest() == 0; }, 5s));
}

TEST_F(RelayTest, OversizedMessageAndSilenceEndTheConnectionWhichComesBack) {
  Relay& r = start();
  ASSERT_TRUE(waitActive());
  EXPECT_EQ(svc_.SendSize(2 << 20), 1);
  ASSERT_TRUE(waitUntil([&] { return getNum(svc_.State(), "ready") >= 2 && r.Active(); }, 10s));
  EXPECT_NE(log().find("Sunucu aktarımı koptu"), std::string::npos);

  svc_.Silent(true);  // no answers to pings: nothing arrives within the read limit
  ASSERT_TRUE(waitUntil([&] { return getNum(svc_.State(), "ready") >= 3; }, 10s));
  svc_.Silent(false);
  ASSERT_TRUE(waitActive());
  // One loss line per loss.
  std::string text = log();
  size_t losses = 0;
  for (size_t at = text.find("Sunucu aktarımı koptu"); at != std::string::npos; at = text.find("Sunucu aktarımı koptu", at + 1)) ++losses;
  EXPECT_EQ(losses, 2u);
}

// Signing out of one account and into another ends the connection made with the first account's
// token at once (camera streams with it) and dials a fresh one with the new token: the second
// account's messages never travel on the first one's connection.
TEST_F(RelayTest, AccountSwitchEndsTheOldConnectionAndDialsWithTheNewToken) {
  RelayOptions o = shortTimes();
  o.BackoffMin = o.BackoffMax = 10s;  // the new connection must not wait for a back-off
  auto cam = std::make_shared<StubMonitor>("cam1");
  cam->Keyframe = std::string(2000, '\x05');
  cam->Prefer = true;
  hub_.Add("cam1", cam);
  start(o);
  ASSERT_TRUE(waitActive());
  svc_.Send({{"t", "cam"}, {"printerId", "cam1"}, {"on", true}});
  ASSERT_TRUE(waitUntil([&] { return !svc_.Of("frame").empty(); }, 5s));
  // Live jobs keep coming from the event hub while the user switches.
  std::atomic<bool> done{false};
  std::atomic<int> account{1};
  std::thread jobs([&] {
    while (!done) {
      // Each account's printer, and also A's going on after the switch (a job A's monitors made
      // just before it): it must never travel on B's connection.
      for (const char* printer : {"A-printer", "B-printer"}) {
        if (std::string(printer) == "B-printer" && account == 1) continue;
        relay_->Send(Record{{"t", "job"},
                            {"printerId", printer},
                            {"job", {{"updatedAt", "x"}, {"source", "hub-dev-1"}, {"printerName", printer}}}},
                     std::string(printer) == "A-printer" ? "u1" : "u2");
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  relay_->AccountChanged();  // sign-out
  hub_.Fb.ApplyForTest("", "", 0, "");
  relay_->AccountChanged();
  EXPECT_EQ(relay_->CameraStreamsForTest(), 0u);
  relay_->AccountChanged();  // sign-in as B
  hub_.Fb.ApplyForTest("tok-relay-B", "", 3600, "u2");
  account = 2;
  relay_->AccountChanged();
  EXPECT_TRUE(waitUntil([&] { return relay_->Active(); }, 5s)) << "no fresh connection within 5 s";
  ASSERT_TRUE(waitUntil(
      [&] {
        for (auto& m : svc_.Of("job")) {
          if (m.value("printerId", "") == "B-printer") return true;
        }
        return false;
      },
      5s));
  done = true;
  jobs.join();

  Record all = svc_.Messages();
  std::map<int, std::string> tokenOf;
  for (const auto& m : all) {
    if (m["msg"]["t"] == "auth") tokenOf[m["conn"].get<int>()] = m["msg"]["token"].get<std::string>();
  }
  ASSERT_GE(tokenOf.size(), 2u);
  EXPECT_EQ(tokenOf.begin()->second, "tok-relay-1");
  EXPECT_EQ(tokenOf.rbegin()->second, "tok-relay-B");
  int bOnA = 0, bOnB = 0, aOnB = 0;
  for (const auto& m : all) {
    bool ofB = m["msg"]["t"] == "job" && m["msg"].value("printerId", "") == "B-printer";
    bool ofA = m["msg"]["t"] == "job" && m["msg"].value("printerId", "") == "A-printer";
    const std::string& token = tokenOf[m["conn"].get<int>()];
    if (ofB && token != "tok-relay-B") ++bOnA;
    if (ofB && token == "tok-relay-B") ++bOnB;
    if (ofA && token == "tok-relay-B") ++aOnB;
    if (token != "tok-relay-B") {
      EXPECT_NE(m["msg"].value("token", ""), "tok-relay-B") << "B's token on A's connection";
    }
  }
  EXPECT_EQ(bOnA, 0) << "B's live jobs went over the connection authenticated as A";
  EXPECT_EQ(aOnB, 0) << "A's live jobs went over the connection authenticated as B";
  EXPECT_GT(bOnB, 0);
}

TEST_F(RelayTest, ReloadRereadsThePrintersAndBeatsAgain) {
  start();
  ASSERT_TRUE(waitActive());
  ASSERT_TRUE(waitUntil([&] { return count("beat") == 1; }, 5s));
  hub_.Add("P2", std::make_shared<StubMonitor>("P2"));
  svc_.Send({{"t", "reload"}});
  ASSERT_TRUE(waitUntil([&] { return count("beat") == 2; }, 5s));
  EXPECT_EQ(hub_.Reloads.load(), 1);
  Record ids = svc_.Of("beat").at(1)["printerIds"];
  EXPECT_EQ(ids.size(), 2u);
}

// A phone (or anything holding its token) that floods the relay with requests costs the printer
// and the account little: commands for one printer run one at a time with at most one waiting
// (the ones it replaces are answered "busy"), reloads asked for while one runs make one more, and
// other printers' commands are not held up.
TEST_F(RelayTest, FloodsOfCommandsAndReloadsAreBounded) {
  std::promise<void> printerAnswers, accountAnswers;
  auto slow = std::make_shared<StubMonitor>("Slow-1");
  slow->Gate = printerAnswers.get_future().share();
  hub_.Add("Slow-1", slow);
  hub_.ReloadGate = accountAnswers.get_future().share();
  start();
  ASSERT_TRUE(waitActive());
  constexpr int kCommands = 2000, kReloads = 501;
  for (int i = 0; i < kCommands; ++i) {
    svc_.Send({{"t", "cmd"},
               {"id", "c" + std::to_string(i)},
               {"printerId", i % 2 ? "slow-1" : "Slow-1"},
               {"action", "pause"}});
  }
  for (int i = 0; i < kReloads; ++i) svc_.Send({{"t", "reload"}});
  svc_.Send({{"t", "cmd"}, {"id", "other"}, {"printerId", "P1"}, {"action", "stop"}});
  auto resultOf = [&](const std::string& id) {
    for (auto& res : svc_.Of("cmdResult")) {
      if (res["id"] == id) return res;
    }
    return Record();
  };
  EXPECT_TRUE(waitUntil([&] { return !resultOf("other").is_null(); }, 20s)) << "held up by another printer";
  EXPECT_EQ(resultOf("other")["status"], "done");
  ASSERT_TRUE(waitUntil([&] { return count("cmdResult") == size_t(kCommands - 2 + 1); }, 20s)) << count("cmdResult");
  EXPECT_EQ(resultOf("c1")["error"], "busy");
  printerAnswers.set_value();
  accountAnswers.set_value();
  ASSERT_TRUE(waitUntil([&] { return count("cmdResult") == size_t(kCommands + 1); }, 20s)) << count("cmdResult");
  EXPECT_EQ(resultOf("c0")["status"], "done");
  EXPECT_EQ(resultOf(std::string("c") + std::to_string(kCommands - 1))["status"], "done") << "the newest is run";
  EXPECT_EQ(slow->TakenCommands().size(), 2u);
  ASSERT_TRUE(waitUntil([&] { return hub_.Reloads.load() == 2; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hub_.Reloads.load(), 2);
}

TEST_F(RelayTest, SignedOutOrDevelopmentModeNeverDials) {
  hub_.Dev = true;
  Relay& r = start();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(getNum(svc_.State(), "connections"), 0);
  hub_.Dev = false;
  EXPECT_TRUE(waitUntil([&] { return r.Active(); }, 5s));
}

// The relay gets the account's token: only a service whose certificate a trusted CA issued for
// the dialled name is spoken to; plain ws:// only when named explicitly.
// What the service sends is acted on only when every member the request needs is there with its
// type; anything else is dropped without a word.
TEST(RelayMessages, ParsedOnlyWhenWhole) {
  using K = RelayRequest::Kind;
  struct Case {
    std::string Text;
    K Want;
  };
  const Case cases[] = {
      {R"({"t":"cmd","id":"c1","printerId":"P1","action":"PAUSE"})", K::kCommand},
      {R"({"t":"cmd","id":1,"printerId":"P1","action":"pause"})", K::kNone},
      {R"({"t":"cmd","printerId":"P1","action":"pause"})", K::kNone},
      {R"({"t":"cam","printerId":"P1","on":false})", K::kCamera},
      {R"({"t":"cam","printerId":"P1","on":"true"})", K::kNone},
      {R"({"t":"reload"})", K::kReload},
      {R"({"t":"RELOAD"})", K::kNone},
      {R"({"t":"ready"})", K::kNone},
      {R"(["t","cmd"])", K::kNone},
      {R"({"t":"cmd","id":"c1")", K::kNone},
      {"\xff\xfe", K::kNone},
      {"", K::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRelayRequest(c.Text).What, c.Want) << c.Text;
  RelayRequest cmd = parseRelayRequest(cases[0].Text);
  EXPECT_EQ(cmd.Id, "c1");
  EXPECT_EQ(cmd.PrinterId, "P1");
  EXPECT_EQ(cmd.Action, "PAUSE");  // letter case is the command runner's business

  EXPECT_TRUE(parseRelayAuthAnswer(R"({"t":"ready"})").Ready);
  RelayAuthAnswer no = parseRelayAuthAnswer(R"({"t":"error","code":"token-expired"})");
  EXPECT_FALSE(no.Ready);
  EXPECT_EQ(no.Code, "token-expired");
  EXPECT_FALSE(parseRelayAuthAnswer(R"({"t":"ready)").Ready);
}

TEST(RelayTrust, CertificateAndNameAreChecked) {
  FakeRelay wrongName("127.0.0.101", true, "relay.example.com");
  FakeRelay plain("127.0.0.102", false);
  FakeRelay good("127.0.0.103");
  ASSERT_TRUE(wrongName.Ready() && plain.Ready() && good.Ready());
  struct Case {
    const char* Name;
    FakeRelay* Service;
    std::string CA;
    bool Ready;
  } cases[] = {
      {"certificate for another name", &wrongName, wrongName.CAFile(), false},
      {"issuer not trusted", &good, wrongName.CAFile(), false},
      {"trusted and matching", &good, good.CAFile(), true},
      {"plain ws:// named in VARNITEL_RELAY_URL", &plain, good.CAFile(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedEnv url("VARNITEL_RELAY_URL", c.Service->URL());
    ScopedEnv ca("SSL_CERT_FILE", c.CA);
    TestHub hub;
    Relay r(&hub, monoNow(), shortTimes());
    r.Start();
    if (c.Ready) {
      EXPECT_TRUE(waitUntil([&] { return r.Active(); }, 5s));
    } else {
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(r.Active());
      EXPECT_TRUE(c.Service->Of("auth").empty()) << "the token went to an unchecked peer";
    }
  }
  EXPECT_EQ(relayURL().substr(0, 6), "wss://");
}

}  // namespace
}  // namespace tavlo
