// What the phone sees: the hub program watching two simulated Bambu Lab printers (their brokers
// and FTPS servers with the jobs' 3MF), signed in through its panel, writing into the Cloud
// Firestore emulator behind the fault proxy; the Firebase JS SDK, signed in as the same user,
// plays the phone app straight on the emulator. It must see each event once, in the order the
// printers caused them, with the grams per colour of the job's file, the live jobs as they run
// and finish, and its pause and resume requests carried out.
#include <gtest/gtest.h>

#include <set>

#include "base/clock.h"
#include "support/hub_farm.h"
#include "support/phone_app.h"
#include "support/test_account.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

const std::string kEmail = "telefon@example.com";
const std::string kPassword = "sifre-123456";

std::string summary(const std::vector<Record>& events) {
  std::string out;
  for (auto& e : events) {
    out += e["data"].value("type", "?") + " " + e["data"].value("printerId", "?") + " " + e["data"].value("createdAt", "?") +
           " " + e.value("id", "") + "\n";
  }
  return out;
}

}  // namespace

TEST(PhoneEndToEnd, SeesEachEventOnceInOrderWithItsGramsTheLiveJobsAndItsPauseCarriedOut) {
  TestAccount account;
  ASSERT_TRUE(account.Use());
  std::string uid = account.Auth.CreateUser(kEmail, kPassword);
  ASSERT_FALSE(uid.empty());

  BambuPrinterPeer x1("127.0.0.151", "x1-atolye", "Atölye X1", "madeni_para", kCoin3mf);
  BambuPrinterPeer x2("127.0.0.152", "x2-ofis", "Ofis X1", "anahtarlik", kCoin3mf);
  for (auto* p : {&x1, &x2}) {
    ASSERT_TRUE(p->Start()) << p->Output();
    account.Docs.Put("users/" + uid + "/printers/" + p->Id + "-doc", p->PrinterDoc());
  }
  // Both printers are at work before the hub starts: it sees them under way.
  ASSERT_TRUE(x1.StartJob("61001"));

  HubProgram hub;
  ASSERT_TRUE(hub.Start()) << hub.Output();
  ASSERT_TRUE(hub.SignIn(kEmail, kPassword)) << hub.Log();
  PhoneApp phone(account, kEmail, kPassword);
  ASSERT_TRUE(phone.Ready()) << phone.Output();
  EXPECT_EQ(phone.Uid(), uid);

  // The running job reaches the phone with the grams of its file.
  auto printingWithGrams = [&](const std::string& id) {
    Record live = phone.LiveJob(id);
    return live.is_object() && live.value("status", "") == "printing" && live.value("totalGrams", 0.0) == 38.24;
  };
  ASSERT_TRUE(waitUntil([&] { return printingWithGrams(x1.Id); }, 60s)) << phone.Output() << hub.Log();
  Record live = phone.LiveJob(x1.Id);
  EXPECT_EQ(live["name"], "madeni_para");
  EXPECT_EQ(live["printerName"], "Atölye X1");
  ASSERT_EQ(live["filaments"].size(), 4u) << live.dump();
  EXPECT_EQ(live["filaments"][3]["colorHex"], "#000000");

  // The phone pauses the print through a request document; the hub carries it out and says so.
  std::string pause = phone.Command("pause", x1.Id);
  ASSERT_FALSE(pause.empty()) << phone.Output();
  ASSERT_TRUE(waitUntil([&] { return phone.CommandResult(pause).has_value(); }, 60s)) << phone.Output() << hub.Log();
  EXPECT_EQ((*phone.CommandResult(pause))["status"], "done") << phone.CommandResult(pause)->dump();
  EXPECT_GE(x1.Asked("pause"), 1);
  ASSERT_TRUE(waitUntil([&] { return phone.Events().size() == 1; }, 30s)) << phone.Output();
  EXPECT_EQ(phone.Events()[0]["data"]["type"], "print_paused");
  std::string resume = phone.Command("resume", x1.Id);
  ASSERT_TRUE(waitUntil([&] { return phone.CommandResult(resume).has_value(); }, 60s)) << phone.Output();
  EXPECT_EQ((*phone.CommandResult(resume))["status"], "done");
  EXPECT_GE(x1.Asked("resume"), 1);

  // Without the relay the live job goes into its document when the job's file has been read and
  // when the job ends (the periodic progress goes only over the relay).
  ASSERT_TRUE(x2.StartJob("62001"));
  ASSERT_TRUE(waitUntil([&] {
    Record l = phone.LiveJob(x2.Id);
    return l.is_object() && l.value("name", "") == "anahtarlik" && l.value("totalGrams", 0.0) == 38.24;
  }, 60s)) << phone.Output() << hub.Log();
  ASSERT_TRUE(x1.Finish());
  ASSERT_TRUE(waitUntil([&] { return phone.Events().size() == 2; }, 30s)) << phone.Output() << hub.Log();

  // The second finish's create lands but its answer is lost: the hub's retry finds the document
  // there, and the phone still sees one event.
  account.Docs.LoseAnswer(1, "/events");
  ASSERT_TRUE(x2.Finish());
  ASSERT_TRUE(waitUntil([&] { return phone.Events().size() >= 3; }, 40s)) << phone.Output() << hub.Log();
  // Long enough for another retry to have made a second document.
  ASSERT_TRUE(waitUntil([&] {
    int creates = 0;
    for (auto& r : account.Docs.Requests()) creates += r["path"].get<std::string>().find("/events") != std::string::npos;
    return creates >= 4;
  }, 30s)) << account.Docs.Requests().dump();
  std::this_thread::sleep_for(2s);

  auto events = phone.Events();
  ASSERT_EQ(events.size(), 3u) << summary(events);
  EXPECT_TRUE(phone.EventChanges().empty()) << phone.Output();
  EXPECT_TRUE(phone.Errors().empty()) << phone.Output();
  std::vector<std::pair<std::string, std::string>> seen;
  std::set<std::string> ids;
  for (auto& e : events) {
    seen.emplace_back(e["data"]["type"], e["data"]["printerId"]);
    ids.insert(e["id"]);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"print_paused", x1.Id}, {"print_finished", x1.Id}, {"print_finished", x2.Id}}))
      << summary(events);
  EXPECT_EQ(ids.size(), 3u);
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_LT(parseTime(events[i - 1]["data"]["createdAt"]), parseTime(events[i]["data"]["createdAt"])) << summary(events);
    EXPECT_LE(events[i - 1]["at"].get<double>(), events[i]["at"].get<double>());
  }
  // The lost answer happened: two creates of the last event's id, the first unanswered.
  int tries = 0, unanswered = 0;
  for (auto& r : account.Docs.Requests()) {
    if (r["method"] != "POST" || r["query"].get<std::string>().find(events[2]["id"].get<std::string>()) == std::string::npos) {
      continue;
    }
    ++tries;
    unanswered += r["status"] == 0;
  }
  EXPECT_EQ(tries, 2) << account.Docs.Requests().dump();
  EXPECT_EQ(unanswered, 1);

  // Each finish with the grams per colour of its job's file.
  const double grams[] = {7.26, 18.35, 4.58, 8.05};
  const char* colours[] = {"#0000FF", "#FFFFFF", "#8E9089", "#000000"};
  const char* slots[] = {"0", "1", "6", "ext254"};
  for (size_t i : {1u, 2u}) {
    const Record& d = events[i]["data"];
    const Record& job = d["job"];
    EXPECT_EQ(d["printerName"], i == 1 ? "Atölye X1" : "Ofis X1");
    EXPECT_EQ(d["body"], std::string(i == 1 ? "madeni_para" : "anahtarlik") + " · 38 g");
    EXPECT_EQ(job["status"], "finished");
    EXPECT_EQ(job["usedGrams"], 38.24);
    ASSERT_EQ(job["filaments"].size(), 4u) << job.dump();
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(job["filaments"][k]["grams"], grams[k]) << job.dump();
      EXPECT_EQ(job["filaments"][k]["colorHex"], colours[k]) << job.dump();
      EXPECT_EQ(job["filaments"][k]["slot"], slots[k]) << job.dump();
    }
  }
  EXPECT_EQ(events[0]["data"]["body"], "madeni_para");

  // The live jobs end finished, not stuck at their last progress.
  ASSERT_TRUE(waitUntil([&] {
    return phone.LiveJob(x1.Id).value("status", "") == "finished" && phone.LiveJob(x2.Id).value("status", "") == "finished";
  }, 30s)) << phone.Output();
  EXPECT_EQ(phone.LiveJob(x2.Id)["usedGrams"], 38.24);
}
