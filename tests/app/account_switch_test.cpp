// Two accounts, one hub: work queued or running for one account (events, live jobs, printer-list
// reads, relay commands and their answers, camera requests) never reaches the other after a
// sign-in as someone else. Through the Supervisor, with the Auth emulator, the Cloud Firestore
// emulator behind its fault proxy and the relay stand-in.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "app/supervisor.h"
#include "base/log.h"
#include "cloud/event_hub.h"
#include "cloud/firebase.h"
#include "support/fake_relay.h"
#include "support/hub_folder.h"
#include "support/printer_docs.h"
#include "support/test_account.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

// Closed: callers of Wait stay until it opens.
struct Gate {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Open = true;
  int Waiting = 0;
  void Set(bool open) {
    std::lock_guard l(Mu);
    Open = open;
    Cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(Mu);
    ++Waiting;
    Cv.notify_all();
    Cv.wait(l, [&] { return Open; });
    --Waiting;
  }
  bool WaitForWaiter(std::chrono::milliseconds d) {
    std::unique_lock l(Mu);
    return Cv.wait_for(l, d, [&] { return Waiting > 0; });
  }
};

// A printer that raises what the test tells it to; its commands and still images can be held.
class ScriptedMonitor : public Monitor {
 public:
  ScriptedMonitor(PrinterInfo p, EventSink* sink, Gate* gate) : p_(std::move(p)), sink_(sink), gate_(gate) {}
  Result<> Command(const std::string&) override {
    ++Commands;
    gate_->Wait();
    return {};
  }
  PrinterInfo Printer() override { return p_; }
  void SetPrinter(const PrinterInfo&) override {}
  Result<std::string> Snapshot() override {
    ++Snapshots;
    gate_->Wait();
    return fail("kamera yok");
  }
  void Start() override {}
  void Stop() override { Stopped = true; }
  Record Summary() override {
    PrinterSummary s;
    s.Name = p_.Name;
    s.Status = "printing";
    return s.ToRecord();
  }
  void Raise(const std::string& body) {
    if (Stopped) return;
    Event e;
    e.Type = "print_finished";
    e.PrinterID = p_.ID;
    e.PrinterName = p_.Name;
    e.Body = body;
    e.DedupKey = p_.Key() + "|finish|" + body;
    sink_->Emit(e);
  }
  void Live(const std::string& status) {
    if (!Stopped) sink_->UpdateLiveJob(p_.ID, p_.Name, Record{{"name", "kutu"}, {"status", status}});
  }

  std::atomic<int> Commands{0};
  std::atomic<int> Snapshots{0};
  std::atomic<bool> Stopped{false};

 private:
  PrinterInfo p_;
  EventSink* sink_;
  Gate* gate_;
};

nlohmann::json str(const std::string& s) { return {{"stringValue", s}}; }

class AccountSwitch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(account_.Use());
    uidA_ = account_.Auth.CreateUser("ayse@example.com", "gizli-sifre-A");
    uidB_ = account_.Auth.CreateUser("burak@example.com", "gizli-sifre-B");
    ASSERT_FALSE(uidA_.empty());
    ASSERT_FALSE(uidB_.empty());
    account_.Docs.Put("users/" + uidA_ + "/printers/pa",
                      bambuPrinterDoc("127.0.0.61", "12345678", "SNA", "A'nın yazıcısı"));
    account_.Docs.Put("users/" + uidB_ + "/printers/pb",
                      bambuPrinterDoc("127.0.0.61", "12345678", "SNB", "B'nin yazıcısı"));
  }

  std::unique_ptr<Supervisor> make(SupervisorOptions opt = {}) {
    opt.MakeMonitor = [this](const PrinterInfo& p, EventSink* sink, const SettingsData&) {
      auto m = std::make_shared<ScriptedMonitor>(p, sink, &gate_);
      std::lock_guard l(mu_);
      monitors_[p.ID] = m;
      return m;
    };
    opt.SeenPath = tmp_ / "seen_events.json";
    opt.JobsPath = tmp_ / "jobs.json";
    opt.EventRetryBase = 50ms;
    opt.HeartbeatFirst = opt.HeartbeatEvery = 1h;
    settings_ = loadSettingsFrom(tmp_ / "settings.json");
    return std::make_unique<Supervisor>(settings_, std::move(opt));
  }
  std::shared_ptr<ScriptedMonitor> monitor(const std::string& id) {
    std::lock_guard l(mu_);
    return monitors_[id];
  }
  nlohmann::json docs(const std::string& uid, const std::string& collection) {
    return account_.Docs.Documents("users/" + uid + "/" + collection + "/");
  }
  std::vector<std::string> bodies(const std::string& uid) {
    std::vector<std::string> out;
    nlohmann::json all = docs(uid, "events");
    for (auto& [path, d] : all.items()) out.push_back(d["fields"]["body"]["stringValue"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  HubFolder hub_;
  const TempDir& tmp_ = hub_.Dir;
  TestAccount account_;
  std::string uidA_, uidB_;
  std::shared_ptr<Settings> settings_;
  Gate gate_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ScriptedMonitor>> monitors_;
};

}  // namespace

// Events and live jobs made while A was signed in wait for A through B's whole session; B's go to
// B at once.
TEST_F(AccountSwitch, EventsAndLiveJobsStayWithTheirAccount) {
  ScopedEnv relay("VARNITEL_RELAY_URL", "ws://127.0.0.1:9/v1/relay");
  auto sup = make();
  sup->Start();
  ASSERT_TRUE(sup->SignIn("ayse@example.com", "gizli-sifre-A"));
  ASSERT_EQ(sup->WatchedIDs(), std::vector<std::string>{"pa"});
  account_.Docs.Fault(503, 100000, 0, "/users/" + uidA_ + "/");
  auto a = monitor("pa");
  a->Raise("A finished");
  a->Live("finished");
  ASSERT_TRUE(waitUntil([&] { return sup->Hub().QueuedForTest() == 1; }, 5s));
  ASSERT_TRUE(waitUntil([&] { return readFile(tmp_ / "tavlo.log").find("liveJobs yazılamadı") != std::string::npos; }, 10s));

  ASSERT_TRUE(sup->SignIn("burak@example.com", "gizli-sifre-B"));
  ASSERT_EQ(sup->WatchedIDs(), std::vector<std::string>{"pb"});
  EXPECT_TRUE(a->Stopped);
  auto b = monitor("pb");
  b->Raise("B finished");
  b->Live("printing");
  ASSERT_TRUE(waitUntil([&] { return bodies(uidB_).size() == 1 && !docs(uidB_, "liveJobs").empty(); }, 10s));
  std::this_thread::sleep_for(500ms);  // retries of A's work would have come by now
  EXPECT_EQ(bodies(uidB_), std::vector<std::string>{"B finished"});
  EXPECT_EQ(docs(uidB_, "liveJobs").size(), 1u);
  EXPECT_TRUE(account_.Docs.Fields("users/" + uidB_ + "/liveJobs/pa").is_null());
  EXPECT_EQ(sup->Hub().QueuedForTest(), 1u);

  // A again, and A's account answers: A's event (and nothing of B) arrives there.
  account_.Docs.Reset();
  ASSERT_TRUE(sup->SignIn("ayse@example.com", "gizli-sifre-A"));
  ASSERT_TRUE(waitUntil([&] { return bodies(uidA_).size() == 1; }, 10s));
  EXPECT_EQ(bodies(uidA_), std::vector<std::string>{"A finished"});
  EXPECT_EQ(sup->Hub().QueuedForTest(), 0u);
}

// A printer-list read begun for A that ends after B's sign-in installs nothing: B's printers stay.
TEST_F(AccountSwitch, AListReadForOneAccountIsNotInstalledForTheNext) {
  ScopedEnv relay("VARNITEL_RELAY_URL", "ws://127.0.0.1:9/v1/relay");
  auto sup = make();
  sup->Start();
  ASSERT_TRUE(sup->SignIn("ayse@example.com", "gizli-sifre-A"));
  account_.Docs.Fault(0, 1, 3.0, "/users/" + uidA_ + ":runQuery");
  auto slow = std::async(std::launch::async, [&] { sup->ReloadPrinters(); });
  ASSERT_TRUE(waitUntil([&] {
    for (auto& r : account_.Docs.Requests()) {
      if (r["path"].get<std::string>().find(uidA_ + ":runQuery") != std::string::npos) return true;
    }
    return false;
  }, 5s));
  ASSERT_TRUE(sup->SignIn("burak@example.com", "gizli-sifre-B"));
  ASSERT_EQ(sup->WatchedIDs(), std::vector<std::string>{"pb"});
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sup->WatchedIDs(), std::vector<std::string>{"pb"}) << "A's printers installed under B";
}

// A relay command of A still running when B signs in is answered nowhere (B's connection is B's),
// and one waiting for its turn never runs.
TEST_F(AccountSwitch, RelayCommandsOfOneAccountNeitherRunNorAnswerForTheNext) {
  FakeRelay svc("127.0.0.102");
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  ScopedEnv url("VARNITEL_RELAY_URL", svc.URL()), ca("SSL_CERT_FILE", svc.CAFile());
  SupervisorOptions opt;
  opt.Relay.BackoffMin = 100ms;
  opt.Relay.BackoffMax = 200ms;
  opt.Relay.Waiting = 100ms;
  auto sup = make(opt);
  sup->Start();
  ASSERT_TRUE(sup->SignIn("ayse@example.com", "gizli-sifre-A"));
  ASSERT_TRUE(waitUntil([&] { return sup->GetRelay().Active(); }, 10s)) << svc.Output();
  gate_.Set(false);
  svc.Send({{"t", "cmd"}, {"id", "a-running"}, {"printerId", "pa"}, {"action", "pause"}});
  ASSERT_TRUE(gate_.WaitForWaiter(5s));
  svc.Send({{"t", "cmd"}, {"id", "a-waiting"}, {"printerId", "pa"}, {"action", "stop"}});
  std::this_thread::sleep_for(200ms);

  ASSERT_TRUE(sup->SignIn("burak@example.com", "gizli-sifre-B"));
  ASSERT_TRUE(waitUntil([&] { return sup->GetRelay().Active(); }, 10s));
  gate_.Set(true);
  std::this_thread::sleep_for(500ms);

  std::map<int, std::string> userOf;  // connection -> the user of its token
  Record all = svc.Messages();
  for (const auto& m : all) {
    // The first connection was made as A, the ones after the switch as B.
    if (m["msg"]["t"] == "auth") userOf[m["conn"].get<int>()] = userOf.empty() ? uidA_ : uidB_;
  }
  for (const auto& m : all) {
    if (m["msg"]["t"] != "cmdResult") continue;
    EXPECT_NE(userOf[m["conn"].get<int>()], uidB_) << "A's command answered on B's connection: " << m.dump();
  }
  EXPECT_EQ(monitor("pa")->Commands.load(), 1) << "A's waiting command ran after the switch";
}

// A camera request of A read just before B signs in: its image is written under neither account
// by B's hand (the pass answers under the account it read the requests for).
TEST_F(AccountSwitch, CameraRequestsOfOneAccountAreNotAnsweredUnderTheNext) {
  ScopedEnv relay("VARNITEL_RELAY_URL", "ws://127.0.0.1:9/v1/relay");
  SupervisorOptions opt;
  opt.Remote.Idle = 100ms;
  opt.Remote.Pass = 100ms;
  opt.Remote.WakeRead = 100ms;
  opt.Remote.WakeReadOpen = 100ms;
  opt.Remote.ImageEvery = 0ms;
  auto sup = make(opt);
  sup->Start();
  ASSERT_TRUE(sup->SignIn("ayse@example.com", "gizli-sifre-A"));
  auto ts = [&](TimePoint t) { return nlohmann::json{{"timestampValue", localRFC3339(t)}}; };
  // Both queries of the next pass (commands, then camera requests) are slow to answer.
  account_.Docs.Fault(0, 2, 3.0, "/users/" + uidA_ + ":runQuery");
  account_.Docs.Put("users/" + uidA_ + "/meta/cam1", {{"kind", str("hubcam")}, {"printerId", str("pa")}, {"until", ts(now() + 10min)}});
  account_.Docs.Put("users/" + uidA_ + "/meta/hubwake", {{"until", ts(now() + 10min)}});
  ASSERT_TRUE(waitUntil([&] {
    for (auto& r : account_.Docs.Requests()) {
      if (r["path"].get<std::string>().ends_with(uidA_ + ":runQuery") && r["body"].dump().find("hubcam\"") != std::string::npos) return true;
    }
    return false;
  }, 15s)) << readFile(tmp_ / "tavlo.log");
  ASSERT_TRUE(sup->SignIn("burak@example.com", "gizli-sifre-B"));
  ASSERT_TRUE(waitUntil([&] { return monitor("pa")->Snapshots.load() > 0 || monitor("pa")->Stopped; }, 10s));
  std::this_thread::sleep_for(3s);  // the slow answer, and the pass after it
  EXPECT_TRUE(docs(uidB_, "meta").empty()) << docs(uidB_, "meta").dump();
  EXPECT_TRUE(account_.Docs.Fields("users/" + uidA_ + "/meta/hubcamimg_pa").is_null());
}
