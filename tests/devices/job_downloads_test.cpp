// Job-file downloads of a farm whose file servers do not all behave: printers served by vsftpd
// (as a printer serves its files) beside ones whose data connection stays open and sends nothing
// or a byte now and then (tools/ftps_script_server.py). Each printer downloads one file at a
// time; a stall is cut after a short while, a newer job or Stop ends a download at once, and a
// stalled printer never delays another's.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "base/log.h"
#include "devices/bambu/bambu_monitor.h"
#include "devices/jobfiles/job_downloads.h"
#include "support/python_tool.h"
#include "support/recording_sink.h"
#include "support/test_support.h"
#include "support/vsftpd.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

std::string coin() { return sourcePath("tests/data/jobfiles/lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf"); }

// A printer's file server that misbehaves in its transfers as `transfers` says (command ->
// what the transfer does); any other file is missing.
class OddServer {
 public:
  OddServer(const std::string& address, const Record& transfers) {
    writeFile(dir_ / "script.json", Record{{"transfers", transfers}}.dump());
    int rc = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=printer -keyout " + (dir_ / "key.pem") + " -out " + (dir_ / "cert.pem") +
                          " >/dev/null 2>&1").c_str());
    EXPECT_EQ(rc, 0);
    proc_ = startPythonTool("ftps_script_server.py",
                            {address, "990", dir_ / "cert.pem", dir_ / "key.pem", dir_ / "script.json"});
    EXPECT_TRUE(waitUntil([&] { return Log().find("LISTENING") != std::string::npos; }, 10s)) << Log();
  }
  std::string Log() const { return proc_->Output(); }
  int Count(const std::string& text) const {
    int n = 0;
    const std::string log = Log();
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
};

PrinterInfo printer(const std::string& ip, int n) {
  PrinterInfo p;
  p.ID = "p" + std::to_string(n);
  p.Name = "Printer " + std::to_string(n);
  p.Kind = "bambu";
  p.IP = ip;
  p.AccessCode = kVsftpdAccessCode;
  p.Serial = "01P00A" + std::to_string(210 + n);
  return p;
}

Record job(const std::string& name, const std::string& task) {
  return {{"gcode_state", "RUNNING"}, {"subtask_name", name}, {"task_id", task},
          {"gcode_file", "/data/Metadata/plate_1.gcode"}};
}

}  // namespace

TEST(JobDownloads, OneAtATimePerPrinterAndANewerOneReplacesTheWaiting) {
  JobDownloads d(4);
  std::latch firstRuns(1), release(1);
  std::atomic<int> ran{0};
  std::atomic<bool> firstStopped{false};
  int owner = 0;
  d.Submit("k", &owner, [&](std::stop_token stop) {
    firstRuns.count_down();
    release.wait();
    firstStopped = stop.stop_requested();
    ran++;
  });
  firstRuns.wait();
  d.Submit("k", &owner, [&](std::stop_token) { ran += 10; });   // waits, then is replaced
  d.Submit("k", &owner, [&](std::stop_token) { ran += 100; });  // the one that runs
  // Another printer's download does not wait.
  std::atomic<bool> other{false};
  d.Submit("other", &owner, [&](std::stop_token) { other = true; });
  EXPECT_TRUE(waitUntil([&] { return other.load(); }, 5s));
  EXPECT_EQ(d.RunningForTest(), 1u);
  EXPECT_EQ(d.WaitingForTest(), 1u);
  release.count_down();
  EXPECT_TRUE(waitUntil([&] { return ran.load() == 101; }, 5s)) << ran.load();
  EXPECT_TRUE(firstStopped);
  // A cancel by another owner (the printer's next monitor) leaves the download alone.
  std::latch blocked(1);
  std::atomic<bool> cancelled{false};
  int next = 0;
  d.Submit("k", &owner, [&](std::stop_token stop) {
    blocked.count_down();
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    cancelled = true;
  });
  blocked.wait();
  d.Cancel("k", &next);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cancelled);
  d.Cancel("k", &owner);
  EXPECT_TRUE(waitUntil([&] { return cancelled.load(); }, 5s));
  EXPECT_TRUE(waitUntil([&] { return d.RunningForTest() == 0; }, 5s));
  EXPECT_LE(d.WorkersForTest(), 4u);
}

// Six printers whose servers stall (three silent, three sending a byte a second) and four that
// serve the job file: the four have their grams as soon as they are read, the six are cut after
// the stall limit, not the whole-transfer limit.
TEST(JobDownloads, AStalledPrinterDelaysNoOther) {
  TempDir logs;
  setupLogAt(logs / "tavlo.log");
  TempDir root;
  std::filesystem::create_directories(root / "cache");
  std::filesystem::copy_file(coin(), root / "cache/coin.3mf");
  std::vector<std::unique_ptr<VsftpdServer>> good;
  std::vector<std::unique_ptr<OddServer>> odd;
  std::vector<std::string> ips;
  for (int i = 0; i < 6; ++i) {
    ips.push_back("127.0.0." + std::to_string(210 + i));
    Record t = i < 3 ? Record{{"silent", true}} : Record{{"data", std::string(4096, 'x')}, {"trickle", {1.0, 1}}};
    odd.push_back(std::make_unique<OddServer>(ips.back(), Record{{"RETR /cache/coin.3mf", t}}));
  }
  for (int i = 6; i < 10; ++i) {
    ips.push_back("127.0.0." + std::to_string(210 + i));
    good.push_back(std::make_unique<VsftpdServer>(ips.back(), root.Path()));
    ASSERT_TRUE(good.back()->Ok()) << good.back()->Error();
  }
  RecordingSink sink;
  BambuOptions o;
  o.Ftps.Stall = 3s;  // a shorter while than the 15 s of the program, for the test's time
  std::vector<std::shared_ptr<BambuMonitor>> monitors;
  for (int i = 0; i < 10; ++i) monitors.push_back(std::make_shared<BambuMonitor>(printer(ips[i], i), &sink, o));
  const auto t0 = std::chrono::steady_clock::now();
  // The stalled printers' jobs come first.
  for (auto& m : monitors) m->HandleForTest(job("coin", "1"));
  for (int i = 6; i < 10; ++i) {
    EXPECT_TRUE(waitUntil([&] { return monitors[i]->Summary()["grams"] == 38.2; }, 10s)) << i;
  }
  const auto goodDone = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(goodDone, 3s) << "the served printers waited for the stalled ones";
  // The others did reach their data connection, and stalled there rather than failing early.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(waitUntil([&] { return odd[i]->Count("DATA reused=True") == 1; }, 5s)) << i;
  // Cut after the stall limit (the 3MF, then the G-code: two transfers each), far from 240 s.
  EXPECT_TRUE(waitUntil([&] { return JobDownloads::Instance().RunningForTest() == 0; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(monitors[i]->Summary()["grams"], 0.0) << i;
  EXPECT_NE(readFile(logs / "tavlo.log").find("FTPS aktarımı ilerlemiyor"), std::string::npos);
  for (auto& m : monitors) m->Stop();
}

TEST(JobDownloads, ANewerJobOrStopEndsTheDownloadUnderWay) {
  const std::string ip = "127.0.0.220";
  OddServer server(ip, Record{{"RETR /cache/first.3mf", {{"silent", true}}},
                              {"RETR /cache/second.3mf", {{"silent", true}}}});
  RecordingSink sink;
  BambuOptions o;
  o.Ftps.Stall = 60s;  // only a cancel ends it
  auto m = std::make_shared<BambuMonitor>(printer(ip, 10), &sink, o);
  m->HandleForTest(job("first", "1"));
  ASSERT_TRUE(waitUntil([&] { return server.Count("DATA reused=True") == 1; }, 10s)) << server.Log();
  // The printer starts another job: the stalled download ends at once and the new one begins.
  auto t0 = std::chrono::steady_clock::now();
  m->HandleForTest(job("second", "2"));
  ASSERT_TRUE(waitUntil([&] { return server.Count("CMD RETR /cache/second.3mf") == 1; }, 5s)) << server.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(server.Count("CMD RETR /data/Metadata/plate_1.gcode"), 0);  // the first job's G-code is not tried
  // Stop ends the second one at once too.
  ASSERT_TRUE(waitUntil([&] { return JobDownloads::Instance().RunningForTest() == 1; }, 5s));
  t0 = std::chrono::steady_clock::now();
  m->Stop();
  EXPECT_TRUE(waitUntil([&] { return JobDownloads::Instance().RunningForTest() == 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}
