// The account's database away while jobs end on three printers, and the hub program killed
// (SIGKILL) in the middle of it and started again on the same data folder: the phone must see
// every event once when the database is back. The printers are simulated Bambu Lab printers with
// their brokers and FTPS servers; the database is the Cloud Firestore emulator behind the fault
// proxy, which the outage closes on the hub (the phone talks to the emulator itself).
//
// The outage lasts TAVLO_OUTAGE_SECONDS (40 s here: several of the hub's retry steps); with 600
// the same cases are the ten-minute runs. Each case prints its counts: events caused, seen by
// the phone, duplicates, lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "support/hub_farm.h"
#include "support/phone_app.h"
#include "support/test_account.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

const std::string kEmail = "kesinti@example.com";
const std::string kPassword = "sifre-123456";

std::chrono::seconds outageLength() {
  const char* v = std::getenv("TAVLO_OUTAGE_SECONDS");
  int s = v ? std::atoi(v) : 0;
  return std::chrono::seconds(s >= 20 ? s : 40);
}

// One step of a case's timeline, at a share of the outage (0 = its start, 1 = its end).
struct Step {
  double At;
  int Printer;       // index into the farm, or -1 for the hub
  std::string What;  // "finish", "start", "pause", "resume", "kill", "restart"
};

class Outage : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(account_.Use());
    uid_ = account_.Auth.CreateUser(kEmail, kPassword);
    ASSERT_FALSE(uid_.empty());
    for (auto& p : printers_) {
      ASSERT_TRUE(p.Start()) << p.Output();
      account_.Docs.Put("users/" + uid_ + "/printers/" + p.Id + "-doc", p.PrinterDoc());
    }
    ASSERT_TRUE(hub_.Start()) << hub_.Output();
    ASSERT_TRUE(hub_.SignIn(kEmail, kPassword)) << hub_.Log();
    phone_ = std::make_unique<PhoneApp>(account_, kEmail, kPassword);
    ASSERT_TRUE(phone_->Ready()) << phone_->Output();
    // Every printer at work and its job's file read before the database goes away.
    for (size_t i = 0; i < printers_.size(); ++i) ASSERT_TRUE(startJob(i));
    for (auto& p : printers_) {
      ASSERT_TRUE(waitUntil([&] { return phone_->LiveJob(p.Id).value("totalGrams", 0.0) == 38.24; }, 60s))
          << p.Id << "\n" << phone_->Output() << hub_.Log();
    }
  }

  bool startJob(size_t i) {
    return printers_[i].StartJob(std::to_string(7100 + 10 * i + ++jobs_[i]));
  }

  // Plays the steps through an outage of `outage`, noting the events each printer should raise.
  void play(const std::vector<Step>& steps, std::chrono::seconds outage) {
    auto begin = std::chrono::steady_clock::now();
    account_.Docs.SetDown(true);
    for (const auto& s : steps) {
      std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::milliseconds>(outage * s.At));
      if (s.What == "kill") {
        hub_.Kill();
        ASSERT_FALSE(hub_.Running());
        continue;
      }
      if (s.What == "restart") {
        ASSERT_TRUE(hub_.Start()) << hub_.Output();
        continue;
      }
      BambuPrinterPeer& p = printers_[s.Printer];
      if (s.What == "finish") {
        ASSERT_TRUE(p.Finish());
        caused_[p.Id].push_back("print_finished");
      } else if (s.What == "start") {
        ASSERT_TRUE(startJob(s.Printer));
      } else if (s.What == "pause") {
        ASSERT_TRUE(p.Pause());
        caused_[p.Id].push_back("print_paused");
      } else if (s.What == "resume") {
        ASSERT_TRUE(p.Resume());
      }
    }
    std::this_thread::sleep_until(begin + outage);
    account_.Docs.SetDown(false);
  }

  // Waits until the phone has seen as many events as were caused (the hub waits up to 5 minutes
  // between tries, and rereads the printer list as slowly), then a little longer for any extra.
  // Prints and checks the counts.
  void expectEachOnce(const std::string& name, std::chrono::seconds outage) {
    size_t want = 0;
    for (auto& [id, types] : caused_) want += types.size();
    waitUntil([&] { return phone_->Events().size() >= want; }, outage + 720s);
    std::this_thread::sleep_for(10s);

    auto events = phone_->Events();
    std::map<std::string, std::vector<std::string>> seen;
    std::set<std::string> ids;
    for (auto& e : events) {
      seen[e["data"].value("printerId", "")].push_back(e["data"].value("type", ""));
      ids.insert(e.value("id", ""));
    }
    size_t lost = 0, extra = 0;
    for (auto& p : printers_) {
      const auto& c = caused_[p.Id];
      const auto& s = seen[p.Id];
      // Matched in order: what is caused and not seen is lost, what is seen beyond it extra.
      size_t k = 0;
      for (const auto& type : c) {
        size_t at = k;
        while (at < s.size() && s[at] != type) ++at;
        if (at == s.size()) {
          ++lost;
        } else {
          extra += at - k;
          k = at + 1;
        }
      }
      extra += s.size() - std::min(s.size(), k);
      EXPECT_EQ(s, c) << p.Id;
    }
    std::printf("%s: outage %lld s; events caused %zu, seen by the phone %zu (distinct documents %zu), "
                "duplicates %zu, lost %zu\n",
                name.c_str(), static_cast<long long>(outage.count()), want, events.size(), ids.size(), extra, lost);
    EXPECT_EQ(events.size(), want) << phone_->Output();
    EXPECT_EQ(ids.size(), events.size());
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(extra, 0u);
    EXPECT_TRUE(phone_->EventChanges().empty());
    for (size_t i = 1; i < events.size(); ++i) {
      EXPECT_LE(parseTime(events[i - 1]["data"]["createdAt"]), parseTime(events[i]["data"]["createdAt"]));
    }
    // Each finish with the grams of its job's file.
    for (auto& e : events) {
      if (e["data"]["type"] == "print_finished") {
        EXPECT_EQ(e["data"]["job"]["usedGrams"], 38.24) << e.dump();
      }
    }
  }

  // Each case has addresses of its own, so that the long runs can go side by side.
  Outage() {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    const int first = name.find("Killed") != std::string::npos ? 156 : 153;
    const char* names[] = {"madeni_para", "anahtarlik", "kapak"};
    for (int i = 0; i < 3; ++i) {
      printers_.emplace_back("127.0.0." + std::to_string(first + i), "k" + std::to_string(i + 1),
                             "Kesinti " + std::to_string(i + 1), names[i], kCoin3mf);
    }
  }

  TestAccount account_;
  std::string uid_;
  std::deque<BambuPrinterPeer> printers_;
  HubProgram hub_;
  std::unique_ptr<PhoneApp> phone_;
  std::map<size_t, int> jobs_;
  std::map<std::string, std::vector<std::string>> caused_;
};

}  // namespace

TEST_F(Outage, JobsEndingWhileTheDatabaseIsAwayArriveOnceWhenItIsBack) {
  auto outage = outageLength();
  play({{0.05, 0, "finish"}, {0.1, 0, "start"}, {0.2, 1, "finish"}, {0.3, 2, "pause"}, {0.35, 2, "resume"},
        {0.5, 0, "finish"}, {0.55, 0, "start"}, {0.7, 2, "finish"}, {0.75, 1, "start"}, {0.9, 0, "finish"}},
       outage);
  expectEachOnce("outage", outage);
  // The live jobs end finished (k2's second job is still under way: its file's record).
  for (size_t i : {0u, 2u}) {
    EXPECT_TRUE(waitUntil([&] { return phone_->LiveJob(printers_[i].Id).value("status", "") == "finished"; }, 30s))
        << printers_[i].Id << " " << phone_->LiveJob(printers_[i].Id).dump();
  }
}

TEST_F(Outage, HubKilledDuringTheOutageAndStartedAgainLosesAndDoublesNothing) {
  auto outage = outageLength();
  // Before the kill the events wait in the outbox; after it, the restarted hub cannot read its
  // printer list until the database is back, so the last two jobs end while nothing watches
  // them: it finds them finished when it can watch again.
  play({{0.05, 0, "finish"}, {0.1, 0, "start"}, {0.15, 1, "finish"}, {0.25, 2, "pause"}, {0.3, 2, "resume"},
        {0.4, -1, "kill"}, {0.45, -1, "restart"}, {0.6, 0, "finish"}, {0.75, 2, "finish"}},
       outage);
  expectEachOnce("outage with kill", outage);
  for (auto& p : printers_) {
    EXPECT_TRUE(waitUntil([&] { return phone_->LiveJob(p.Id).value("status", "") == "finished"; }, 30s))
        << p.Id << " " << phone_->LiveJob(p.Id).dump();
  }
}
