// Commands a printer refuses: since the printers' authorization control, a pause, resume or stop
// from the LAN is refused unless the printer is in LAN-only mode with Developer Mode on. The
// printer says so with a failure answer, or with its warning 0500_0500_0001_0007; the command's
// result then tells the phone what to change. Against a real broker and the printer simulator.
#include <gtest/gtest.h>

#include "devices/bambu/bambu_monitor.h"
#include "support/bambu_peers.h"
#include "support/recording_sink.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCode = "86420975";

}  // namespace

TEST(BambuCommands, RefusedByTheAuthorizationControlSayWhy) {
  BambuBroker broker("127.0.0.205", kCode);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string serial = "01P00A205000205";
  BambuSim sim(broker, {serial}, sourcePath("tests/data/bambu/bambuboard_X1_printer2_RUNNING_compact.json"));
  ASSERT_TRUE(sim.Ready());
  RecordingSink sink;
  BambuOptions o;
  o.FirstRetry = 200ms;
  o.AnswerWait = 1500ms;
  o.Fetch = [](const PrinterInfo&, const std::string&, const std::string&) { return std::optional<SliceInfo>(); };
  auto m = std::make_shared<BambuMonitor>(simPrinter(broker.Ip(), serial, kCode), &sink, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 10s));
  auto refuse = [&](const char* mode) {
    return broker.Publish("sim/" + serial + "/control", std::string(R"({"refuse":)") + mode + "}");
  };

  struct Case {
    const char* Mode;
    const char* Action;
    bool Refused;
    std::chrono::milliseconds Within;  // the result comes this soon
  };
  const Case cases[] = {
      {"\"answer\"", "pause", true, 1000ms},   // a failure answer
      {"\"warning\"", "stop", true, 1000ms},   // the authorization warning right after
      {"\"silent\"", "pause", false, 2500ms},  // no answer: taken, once the wait is over
      {"\"warning\"", "pause", false, 2500ms}, // the warning was already listed: not this command's
      {"null", "pause", false, 1000ms},        // answered with success at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Mode) + " " + c.Action);
    const int told = sim.Count(serial + " refuse ");
    ASSERT_TRUE(refuse(c.Mode));
    ASSERT_TRUE(waitUntil([&] { return sim.Count(serial + " refuse ") > told; }, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = m->Command(c.Action);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, c.Within);
    if (c.Refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message, kBambuCommandRefused);
    } else {
      EXPECT_TRUE(r) << r.error().Message;
    }
  }
  EXPECT_EQ(sim.Count(serial + " pause "), 4);
  EXPECT_EQ(sim.Count(serial + " stop "), 1);
  // The refusal warning is the command's answer, never a printer warning of its own.
  EXPECT_TRUE(waitUntil([&] { return m->Summary()["status"] == "paused"; }, 5s));
  for (const auto& type : sink.Types()) EXPECT_NE(type, "hms");
  m->Stop();
}
