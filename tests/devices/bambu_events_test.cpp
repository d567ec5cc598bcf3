// Event detection, report merging and the records of the Bambu Lab monitor, driven report by
// report without a network (the event sink is the boundary and records what it is given).
#include <gtest/gtest.h>

#include <set>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/job_memory.h"
#include "devices/bambu/bambu_monitor.h"
#include "devices/bambu/hms_text.h"
#include "devices/slots.h"
#include "support/recording_sink.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace std::chrono_literals;

namespace {

using test::RecordingSink;

PrinterInfo printer() {
  PrinterInfo p;
  p.ID = "doc1";
  p.Name = "X1C";
  p.Kind = "bambu";
  p.IP = "127.0.0.1";
  p.AccessCode = "12345678";
  p.Serial = "01S00C123456789";
  return p;
}

SliceInfo slice(double total, std::vector<SliceFilament> f = {}) {
  SliceInfo s;
  s.TotalGrams = total;
  s.Filaments = std::move(f);
  return s;
}

// What the job-file fetcher was asked; shared, since an analysis may outlive its monitor.
struct FetchLog {
  std::mutex Mu;
  std::atomic<int> Count{0};
  std::string Name, File;
};

struct Fixture {
  explicit Fixture(std::optional<SliceInfo> result = std::nullopt, JobMemory* jobs = nullptr) {
    BambuOptions o;
    o.Jobs = jobs;
    o.Fetch = [log = Fetches, result](const PrinterInfo&, const std::string& name, const std::string& file) {
      std::lock_guard lk(log->Mu);
      log->Name = name;
      log->File = file;
      log->Count++;
      return result;
    };
    M = std::make_shared<BambuMonitor>(printer(), &Sink, o);
  }
  ~Fixture() { M->Stop(); }  // no late analysis result reaches the sink after this
  void Report(const Record& print) { M->HandleForTest(print); }
  void Word(const std::string& w) { Report({{"gcode_state", w}}); }
  RecordingSink Sink;
  std::shared_ptr<FetchLog> Fetches = std::make_shared<FetchLog>();
  std::shared_ptr<BambuMonitor> M;
};

}  // namespace

TEST(BambuMerge, PartialReportsMergeAndListsReplaceWhole) {
  Record state = {{"mc_percent", 10},
                  {"gcode_state", "RUNNING"},
                  {"ams", {{"tray_exist_bits", "f"}, {"ams", Record::array({{{"id", "0"}}, {{"id", "1"}}, {{"id", "2"}}, {{"id", "3"}}})}}},
                  {"hms", Record::array({{{"attr", 1}, {"code", 2}}})}};
  deepMerge(state, {{"mc_percent", 11}});
  EXPECT_EQ(state["mc_percent"], 11);
  EXPECT_EQ(state["gcode_state"], "RUNNING");
  deepMerge(state, {{"ams", {{"tray_exist_bits", "3"}}}});
  EXPECT_EQ(state["ams"]["ams"].size(), 4u);
  EXPECT_EQ(state["ams"]["tray_exist_bits"], "3");
  deepMerge(state, {{"ams", {{"ams", Record::array({{{"id", "0"}}})}}}});
  EXPECT_EQ(state["ams"]["ams"].size(), 1u);
  EXPECT_EQ(state["ams"]["tray_exist_bits"], "3");
  deepMerge(state, {{"hms", Record::array()}, {"mc_percent", nullptr}});
  EXPECT_TRUE(state["hms"].empty());
  EXPECT_TRUE(state["mc_percent"].is_null());
  // An object over a non-object replaces it; a scalar over an object too.
  deepMerge(state, {{"gcode_state", {{"x", 1}}}, {"ams", "gone"}});
  EXPECT_EQ(state["gcode_state"]["x"], 1);
  EXPECT_EQ(state["ams"], "gone");
}

TEST(BambuReports, BadPayloadsChangeNothing) {
  Fixture f;
  std::string deep(200, '[');
  std::string deepObj;
  for (int i = 0; i < 100; ++i) deepObj += R"({"a":)";
  deepObj += "1" + std::string(100, '}');
  std::string huge = R"({"print":{"subtask_name":")" + std::string(kBambuReportLimit, 'x') + R"("}})";
  const std::vector<std::string> payloads = {
      "", "not json", "{", "[1,2,3]", "\"print\"", R"({"print":1})", R"({"print":"x"})", R"({"print":[{}]})",
      R"({"mc_print":{"command":"push_info"}})", R"({"print":null})", deep, R"({"print":)" + deepObj + "}", huge};
  for (const auto& p : payloads) f.M->OnMessageForTest(p);
  Record s = f.M->Summary();
  EXPECT_EQ(s["lastSeen"], 0);
  EXPECT_EQ(f.M->StateForTest(), Record::object());
  EXPECT_TRUE(f.Sink.Types().empty());

  f.M->OnMessageForTest(R"({"print":{"mc_percent":"42"}})");
  EXPECT_EQ(f.M->Summary()["progress"], 42.0);
  EXPECT_GT(f.M->Summary()["lastSeen"].get<int64_t>(), 0);
}

TEST(BambuReports, MembersOfEveryWrongKindReadAsEmpty) {
  Fixture f;
  const std::vector<Record> junk = {nullptr, true, 3.5, "text", Record::array({1, "a", nullptr}), Record::object(),
                                    -1e300, "NaN", "Inf"};
  for (const Record& v : junk) {
    f.Report({{"gcode_state", v}, {"subtask_name", v}, {"task_id", v}, {"gcode_file", v}, {"mc_percent", v},
              {"mc_remaining_time", v}, {"stg_cur", v}, {"hms", v}, {"ams", v}, {"vt_tray", v}, {"mapping", v},
              {"ams_mapping", v}});
    f.Report({{"ams", {{"tray_exist_bits", v}, {"ams", v}}}, {"hms", Record::array({v, {{"attr", v}, {"code", v}}})}});
    f.Report({{"ams", {{"tray_exist_bits", "f"}, {"ams", Record::array({v, {{"id", v}, {"tray", v}},
                                                                         {{"id", 0}, {"tray", Record::array({v, {{"id", v}}})}}})}}}});
    Record s = f.M->Summary();
    EXPECT_TRUE(s["progress"].is_number());
    EXPECT_TRUE(s["remainingMinutes"].is_number_integer());
  }
  EXPECT_TRUE(f.Sink.Types().empty()) << f.Sink.Types().size();
  EXPECT_EQ(f.Fetches->Count.load(), 0);
}

TEST(BambuEvents, StateSequences) {
  struct Case {
    std::vector<std::string> Words;  // "" = a report without gcode_state
    std::vector<std::string> Want;
  };
  const std::vector<Case> cases = {
      {{"RUNNING", "RUNNING", "FINISH", "FINISH"}, {"print_finished"}},
      {{"PAUSE", "FINISH"}, {"print_finished"}},
      {{"PREPARE", "FINISH"}, {}},
      {{"IDLE", "FAILED"}, {"print_error"}},
      {{"RUNNING", "FAILED", "FAILED"}, {"print_error"}},
      {{"FINISH"}, {}},
      {{"FAILED"}, {}},
      {{"RUNNING", "", "PAUSE"}, {"print_paused"}},
      {{"PAUSE", "RUNNING", "PAUSE", "FINISH"}, {"print_paused", "print_finished"}},
      {{"prepare", "running", "finish"}, {"print_finished"}},
      {{"", "", "RUNNING", "FINISH"}, {"print_finished"}},
      {{"FINISH", "IDLE", "FINISH"}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Report({{"subtask_name", "Benchy"}});
    for (const auto& w : c.Words) {
      if (w.empty()) f.Report({{"mc_percent", 5}});
      else f.Word(w);
    }
    std::string seq;
    for (auto& w : c.Words) seq += w + ",";
    EXPECT_EQ(f.Sink.Types(), c.Want) << seq;
  }
}

TEST(BambuEvents, FinishKeyBodyAndJob) {
  Fixture f(slice(12.4, {{1, "PLA", "FF0000FF", 12.4, 4.1}}));
  f.Report({{"gcode_state", "RUNNING"}, {"subtask_name", "J"}, {"task_id", "0"}, {"gcode_file", "/sdcard/J.gcode.3mf"},
            {"mc_percent", 50}, {"mapping", Record::array({"258"})}});
  ASSERT_TRUE(test::waitUntil([&] { return f.M->Summary()["grams"] == 12.4 && f.Sink.LiveCount() == 1; }, 5s));
  {
    std::lock_guard lk(f.Fetches->Mu);
    EXPECT_EQ(f.Fetches->Name, "J");
    EXPECT_EQ(f.Fetches->File, "/sdcard/J.gcode.3mf");
  }
  f.Sink.Clear();
  f.Word("FINISH");
  auto ev = f.Sink.Snapshot();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "print_finished");
  EXPECT_EQ(ev[0].Body, "J · 12 g");
  EXPECT_EQ(ev[0].DedupKey, "bambu:01S00C123456789|finish|J");
  EXPECT_EQ(ev[0].PrinterID, "doc1");
  EXPECT_EQ(ev[0].PrinterName, "X1C");
  EXPECT_TRUE(ev[0].Slot.empty());
  ASSERT_TRUE(ev[0].Job);
  EXPECT_EQ((*ev[0].Job)["status"], "finished");
  EXPECT_EQ((*ev[0].Job)["usedGrams"], 12.4);
  EXPECT_EQ((*ev[0].Job)["filaments"][0]["slot"], "6");
  // The finished job's live record goes out even without the relay.
  ASSERT_EQ(f.Sink.LiveCount(), 1u);
  EXPECT_EQ(f.Sink.Lives[0].Job["status"], "finished");
  EXPECT_EQ(f.Sink.Lives[0].Id, "doc1");
}

// Where the printer names the run, the keys carry it: two runs of one file never share a finish
// key. The task id first, then the printer's job id, then the job name with the moment the
// printer began its G-code; a printer naming no run keeps the job name alone.
TEST(BambuEvents, FinishKeysNameTheRun) {
  struct Case {
    Record Ids;
    const char* Want;
  };
  const Case cases[] = {
      {{{"task_id", "8053"}, {"job_id", "12"}, {"gcode_start_time", "1767225600"}}, "|finish|8053"},
      {{{"task_id", "0"}, {"job_id", "12"}}, "|finish|12"},
      {{{"task_id", "0"}, {"job_id", "0"}, {"gcode_start_time", "1767225600"}}, "|finish|J|1767225600"},
      {{{"task_id", ""}, {"gcode_start_time", 1767229200}}, "|finish|J|1767229200"},
      {{{"task_id", "0"}, {"job_id", "0"}, {"gcode_start_time", "0"}}, "|finish|J"},
      {Record::object(), "|finish|J"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Record running{{"gcode_state", "RUNNING"}, {"subtask_name", "J"}};
    running.update(c.Ids);
    f.Report(running);
    f.Word("FINISH");
    auto ev = f.Sink.Snapshot();
    ASSERT_EQ(ev.size(), 1u) << c.Ids.dump();
    EXPECT_EQ(ev[0].DedupKey, std::string("bambu:01S00C123456789") + c.Want) << c.Ids.dump();
  }
}

TEST(BambuEvents, BodiesAndKeysOfTheOtherEvents) {
  FakeClock clock(SysClock::from_time_t(1'700'000'000));
  Fixture f;  // no slice: usedGrams 0
  f.Report({{"gcode_state", "RUNNING"}, {"subtask_name", "J"}, {"task_id", "777"}});
  f.Word("FINISH");
  f.Word("RUNNING");
  f.Word("PAUSE");
  f.Word("FAILED");
  auto ev = f.Sink.Snapshot();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Body, "J");
  EXPECT_EQ(ev[0].DedupKey, "bambu:01S00C123456789|finish|777");
  EXPECT_EQ(ev[1].Type, "print_paused");
  EXPECT_EQ(ev[1].DedupKey, "bambu:01S00C123456789|pause|777|" + std::to_string(1'700'000'000 / 300));
  EXPECT_EQ(ev[2].Type, "print_error");
  EXPECT_EQ(ev[2].DedupKey, "bambu:01S00C123456789|failed|777");
  EXPECT_EQ(ev[2].Body, "J");
  for (auto& e : ev) EXPECT_FALSE(e.Job && e.Type != "print_finished");
}

TEST(BambuEvents, TaskNameThatIsNotUtf8StillGivesTheFinish) {
  Fixture f;
  // A name in ISO 8859-9 (bytes a JSON reader refuses), as the printer reports it.
  const std::string name = "kap\xFD-k\xFC\xE7\xFCk";
  f.M->OnMessageForTest(R"({"print":{"gcode_state":"RUNNING","subtask_name":")" + name + R"(","task_id":"9"}})");
  f.M->OnMessageForTest(R"({"print":{"gcode_state":"FINISH","subtask_name":")" + name + R"("}})");
  ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"});
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(f.Sink.Snapshot()[0].Body, "kap" + r + "-k" + r + r + r + "k");
  EXPECT_EQ(f.M->StateForTest()["subtask_name"], "kap" + r + "-k" + r + r + r + "k");
  // Bytes that are never UTF-8 read the same way.
  f.M->OnMessageForTest(std::string("{\"print\":{\"gcode_file\":\"\xff\xfe\"}}"));
  EXPECT_EQ(f.M->StateForTest()["gcode_file"], r + r);
}

TEST(BambuEvents, RunOutOnEveryReportWhilePrinting) {
  Fixture f;
  f.Report({{"gcode_state", "RUNNING"}, {"subtask_name", "J"}, {"stg_cur", 6}});
  // Reports as the printer sends them, where the stage did not change: the printer still waits.
  f.M->OnMessageForTest(R"({"print":{"mc_percent":40}})");
  f.M->OnMessageForTest(R"({"print":{"mc_percent":40,"stg_cur":6}})");
  f.Report({{"stg_cur", "6.7"}});
  f.Report({{"stg_cur", -6}});
  f.M->OnMessageForTest(R"({"print":{"mc_percent":41}})");
  f.Report({{"gcode_state", "PAUSE"}, {"stg_cur", 6}});
  f.Report({{"gcode_state", "IDLE"}});
  auto ev = f.Sink.Snapshot();
  std::vector<std::string> want = {"filament_out", "filament_out", "filament_out", "filament_out", "print_paused", "filament_out"};
  EXPECT_EQ(f.Sink.Types(), want);
  EXPECT_EQ(ev[0].DedupKey, "bambu:01S00C123456789|runout|J");
  EXPECT_EQ(ev[0].Body, "J");
}

TEST(BambuEvents, WarningsBaselineSeverityAndFilter) {
  Fixture f;
  auto hms = [](std::vector<std::pair<Record, Record>> l) {
    Record a = Record::array();
    for (auto& [attr, code] : l) a.push_back({{"attr", attr}, {"code", code}});
    return Record{{"hms", a}, {"subtask_name", "J"}};
  };
  // Present at start: recorded, never raised, even with severity 1.
  f.Report(hms({{0x05000200, 0x00010001}}));
  f.Report(hms({{0x05000200, 0x00010001}, {0, 0}, {0x05000500, 0x00010007}, {0x07000100, 0x00030002}}));
  EXPECT_TRUE(f.Sink.Types().empty());
  // New severity-2 warning, values as text and beyond 32 bits (only the low 32 bits count).
  double big = 4294967296.0 * 5 + double(0x0C000300);
  f.Report(hms({{big, "131073"}, {big, "131073"}}));
  auto ev = f.Sink.Snapshot();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "hms");
  EXPECT_EQ(ev[0].Body,
            "Kamera ve lidar · uyarı: baskı duraklar · HMS 0C00_0300_0002_0001 · "
            "https://wiki.bambulab.com/en/x1/troubleshooting/hmscode/0C00_0300_0002_0001");
  EXPECT_EQ(ev[0].DedupKey, "bambu:01S00C123456789|hms|0C00_0300_0002_0001|J");
  // Raised once in the monitor's life; a severity-3 code is never raised, not even later.
  f.Report(hms({}));
  f.Report(hms({{big, 131073}, {1, 0x00030000}}));
  EXPECT_EQ(f.Sink.Snapshot().size(), 1u);
  // Negative values read as their 32-bit pattern.
  f.Report(hms({{-1, 0x00010001}}));
  ASSERT_EQ(f.Sink.Snapshot().size(), 2u);
  EXPECT_EQ(f.Sink.Snapshot()[1].Body,
            "Modül 0xFF · hata: baskı durur · HMS FFFF_FFFF_0001_0001 · "
            "https://wiki.bambulab.com/en/x1/troubleshooting/hmscode/FFFF_FFFF_0001_0001");
}

// Where a warning points, read from its code's fields: the module, which filament unit and
// slot, how serious it is; and the maker's page of the code.
TEST(BambuEvents, WarningTextsFromTheCodesFields) {
  struct Case {
    uint32_t Attr, Code;
    const char* Place;
    const char* Severity;
  };
  const std::vector<Case> cases = {
      {0x07002000, 0x00020025, "AMS A, yuva 1", "uyarı: baskı duraklar"},
      {0x07012300, 0x00010001, "AMS B, yuva 4", "hata: baskı durur"},
      {0x07034000, 0x00020001, "AMS D", "uyarı: baskı duraklar"},      // the unit's buffer, no slot
      {0x07FF2000, 0x00020001, "AMS, yuva 1", "uyarı: baskı duraklar"},  // the unit in use
      {0x07052100, 0x00020001, "AMS 6, yuva 2", "uyarı: baskı duraklar"},
      {0x12002200, 0x00020001, "AMS lite A, yuva 3", "uyarı: baskı duraklar"},
      {0x18012000, 0x00030001, "AMS HT B, yuva 1", "bilgi"},
      {0x03000100, 0x00010001, "Hareket kontrol kartı", "hata: baskı durur"},
      {0x08010200, 0x00040001, "Baskı kafası 2", "seviye 4"},
      {0x0C000100, 0x00010004, "Kamera ve lidar", "hata: baskı durur"},
      {0x2A000000, 0x00020001, "Modül 0x2A", "uyarı: baskı duraklar"},
  };
  for (const auto& c : cases) {
    auto w = hmsWarning({{"attr", c.Attr}, {"code", c.Code}});
    ASSERT_TRUE(w);
    EXPECT_EQ(hmsPlace(*w), c.Place) << w->Code;
    EXPECT_EQ(hmsSeverity(w->Severity), c.Severity) << w->Code;
  }
  EXPECT_EQ(hmsPage("0700_2000_0002_0025"), "https://wiki.bambulab.com/en/x1/troubleshooting/hmscode/0700_2000_0002_0025");
  Fixture f;
  f.Report({{"subtask_name", "J"}});
  f.Report({{"hms", Record::array({{{"attr", 0x07012100}, {"code", 0x00020025}}})}});
  ASSERT_EQ(f.Sink.Snapshot().size(), 1u);
  EXPECT_EQ(f.Sink.Snapshot()[0].Body,
            "AMS B, yuva 2 · uyarı: baskı duraklar · HMS 0701_2100_0002_0025 · "
            "https://wiki.bambulab.com/en/x1/troubleshooting/hmscode/0701_2100_0002_0025");
}

// A report listing thousands of new warnings (a broken or hostile printer) raises a bounded number
// of events; the rest come when the list next changes, still once each.
TEST(BambuEvents, WarningsOneReportRaisesAreBounded) {
  Fixture f;
  auto many = [](int from, int n) {
    Record a = Record::array();
    for (int i = from; i < from + n; ++i) a.push_back({{"attr", 0x05000000 + i}, {"code", 0x00010001}});
    return Record{{"hms", a}, {"subtask_name", "J"}};
  };
  f.Report(many(0, 0));
  f.Report(many(0, 8000));
  size_t first = f.Sink.Snapshot().size();
  EXPECT_GT(first, 0u);
  EXPECT_LE(first, 32u);
  f.Report(many(0, 8001));
  size_t second = f.Sink.Snapshot().size();
  EXPECT_GT(second, first);
  EXPECT_LE(second - first, 32u);
  std::set<std::string> keys;
  for (const auto& e : f.Sink.Snapshot()) EXPECT_TRUE(keys.insert(e.DedupKey).second) << e.DedupKey;
}

TEST(BambuEvents, WarningCodeTable) {
  struct Case {
    Record Attr, Code;
    std::optional<std::string> Want;
    int Severity;
  };
  const std::vector<Case> cases = {
      {0x05000500, 0x00010007, "0500_0500_0001_0007", 1},
      {"twelve", 0, std::nullopt, 0},  // not a number: zero
      {0, 1, "0000_0000_0000_0001", 0},
      {4294967296.0, 4294967296.0 * 3, std::nullopt, 0},  // low 32 bits zero
      {1e300, 12, "0000_0000_0000_000C", 0},
      {"  65536  ", "196608", "0001_0000_0003_0000", 3},
      {nullptr, Record::array(), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto w = hmsWarning({{"attr", c.Attr}, {"code", c.Code}});
    ASSERT_EQ(w.has_value(), c.Want.has_value()) << c.Attr.dump();
    if (w) {
      EXPECT_EQ(w->Code, *c.Want);
      EXPECT_EQ(w->Severity, c.Severity);
    }
  }
  EXPECT_FALSE(hmsWarning("not an object"));
}

namespace {
Record amsReport(const std::string& bits, const std::string& uuid1 = "00000000000000000000000000000000") {
  return {{"ams",
           {{"tray_exist_bits", bits},
            {"ams", Record::array({{{"id", "0"},
                                    {"tray", Record::array({{{"id", "0"}, {"tray_uuid", "ABC"}},
                                                            {{"id", "1"}, {"tray_uuid", uuid1}}})}}})}}}};
}
}  // namespace

TEST(BambuEvents, SpoolInsertedWithoutTagAsksWhichSpool) {
  FakeClock clock(SysClock::from_time_t(1'700'000'040));
  Fixture f;
  f.Report(amsReport("1"));
  f.Report(amsReport("3"));
  auto ev = f.Sink.Snapshot();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "spool_changed");
  EXPECT_EQ(ev[0].Slot, "1");
  EXPECT_EQ(ev[0].Body, "X1C · A2: hangi makarayı taktın? Uygulamada seç.");
  EXPECT_EQ(ev[0].DedupKey, "bambu:01S00C123456789|slot|1|" + std::to_string(1'700'000'040 / 60));
  EXPECT_FALSE(ev[0].Job);
}

TEST(BambuEvents, SpoolCases) {
  struct Case {
    std::vector<Record> Reports;
    size_t Want;
  };
  const std::vector<Case> cases = {
      {{amsReport("1", "1234"), amsReport("3", "1234")}, 0},         // tagged spool: the printer knows it
      {{amsReport("3")}, 0},                                          // first report never asks
      {{amsReport("3"), amsReport("1"), amsReport("3")}, 1},          // out and in again
      {{amsReport("1"), amsReport("zz"), amsReport("3")}, 1},         // not hex: previous slots kept
      {{amsReport("1"), amsReport("1ffffffffffffffff"), amsReport("3")}, 1},  // beyond 64 bits: ignored
      {{amsReport("1"), amsReport(""), amsReport("3")}, 1},
      {{amsReport("zz"), amsReport("3")}, 0},                         // no valid slots before
      {{amsReport("0x1"), amsReport("3")}, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& r : c.Reports) f.Report(r);
    EXPECT_EQ(f.Sink.Snapshot().size(), c.Want) << "case " << i;
    ++i;
  }
}

TEST(BambuSlots, PresenceFromBitsAndIds) {
  auto ams = [](const std::string& bits, Record units) { return Record{{"tray_exist_bits", bits}, {"ams", units}}; };
  auto unit = [](Record id, std::vector<Record> trays) {
    Record t = Record::array();
    for (auto& x : trays) t.push_back({{"id", x}});
    return Record{{"id", id}, {"tray", t}};
  };
  auto s = existSlots(ams("13", Record::array({unit("0", {"0", "1", "2", "3"}), unit(1, {0, 1})})));
  std::map<std::string, bool> want = {{"0", true}, {"1", true}, {"2", false}, {"3", false}, {"4", true}, {"5", false}};
  EXPECT_EQ(s, want);
  // Units from 16 on start at bit 24; beyond bit 63 nothing is present.
  s = existSlots(ams("1000000", Record::array({unit(16, {0}), unit(128, {0}), unit(-1, {0, 4}), unit("x", {0})})));
  want = {{"64", true}, {"512", false}, {"-4", false}, {"0", false}};
  EXPECT_EQ(s, want);
  EXPECT_TRUE(existSlots(ams("FFFFFFFFFFFFFFFF", Record::array({unit(0, {0})})))["0"]);
  EXPECT_TRUE(existSlots(ams("10000000000000000", Record::array({unit(0, {0})}))).empty());
  EXPECT_TRUE(existSlots(ams("-1", Record::array({unit(0, {0})}))).empty());
  EXPECT_TRUE(existSlots({{"tray_exist_bits", 3}, {"ams", Record::array({unit(0, {0})})}}).empty());
  // A list of thousands of units is read without trouble.
  Record many = Record::array();
  for (int u = 0; u < 5000; ++u) many.push_back(unit(u, {0, 1, 2, 3}));
  EXPECT_EQ(existSlots(ams("ffff", many)).size(), 20000u);
}

TEST(BambuSlots, Labels) {
  Record four = {{"ams", Record::array({{{"id", 0}}, {{"id", 1}}, {{"id", 2}}, {{"id", 3}}})}};
  Record reversed = {{"ams", Record::array({{{"id", "1"}}, "junk", {{"id", "0"}}})}};
  const Record none = Record::object();
  struct Case {
    std::string Slot;
    const Record& Ams;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"0", four, "A1"},     {"7", four, "B4"},        {"18", four, "53"},     {"ext254", four, "Harici"},
      {"", four, "Harici"},  {"1", reversed, "C2"},    {"5", reversed, "A2"},  {"12", none, "D1"},
      {"99999999999999999999", four, "Harici"},
  };
  for (const auto& c : cases) EXPECT_EQ(slotLabel(c.Slot, c.Ams), c.Want) << c.Slot;
}

TEST(BambuSlots, SignatureFollowsFilamentChanges) {
  Record st = {{"ams",
                {{"tray_exist_bits", "1"},
                 {"ams", Record::array({{{"id", "0"}, {"tray", Record::array({{{"id", "0"}, {"tray_type", "PLA"}, {"tray_color", "FF0000FF"}, {"remain", 80}}})}}})}}},
               {"mc_percent", 1}};
  std::string base = amsSignature(st);
  Record other = st;
  other["mc_percent"] = 2;
  EXPECT_EQ(amsSignature(other), base);
  other["ams"]["ams"][0]["tray"][0]["remain"] = 79;
  EXPECT_NE(amsSignature(other), base);
  other = st;
  other["vt_tray"] = {{"tray_type", "PETG"}, {"tray_color", "00FF00FF"}};
  EXPECT_NE(amsSignature(other), base);
  other = st;
  other["ams"]["tray_exist_bits"] = "3";
  EXPECT_NE(amsSignature(other), base);
}

TEST(BambuRecords, JobAndSummaryFromSlice) {
  SliceInfo s = slice(12.3456, {{1, "PLA", "FFFFFFFF", 10.04, 3.3}, {2, "PETG", "000000FF", 2.3056, 0.77}, {3, "TPU", "00FF00FF", 0.5, 0.1}});
  Fixture f(s);
  f.Report({{"gcode_state", "RUNNING"}, {"subtask_name", "J"}, {"mc_percent", "50"}, {"mc_remaining_time", 42.9},
            {"mapping", Record::array()}, {"ams_mapping", Record::array({0, 258})}});
  ASSERT_TRUE(test::waitUntil([&] { return f.M->Summary()["grams"] == 12.3 && f.Sink.LiveCount() == 1; }, 5s));
  f.Sink.Relay = true;
  f.Report({{"mc_percent", 50}});  // the slice changed nothing in the filaments: relay push due by time only
  f.Sink.Clear();
  f.Word("PAUSE");
  f.Word("FINISH");
  auto ev = f.Sink.Snapshot();
  ASSERT_FALSE(ev.empty());
  Record job = *ev.back().Job;
  EXPECT_EQ(job["totalGrams"], 12.35);
  EXPECT_EQ(job["usedGrams"], 12.35);
  EXPECT_EQ(job["remainingMinutes"], 42);
  ASSERT_EQ(job["filaments"].size(), 3u);
  EXPECT_EQ(job["filaments"][0]["slot"], "0");
  EXPECT_EQ(job["filaments"][1]["slot"], "6");
  EXPECT_EQ(job["filaments"][2]["slot"], "");
  EXPECT_EQ(job["filaments"][1]["grams"], 2.3056);
  EXPECT_EQ(job["filaments"][1]["meters"], 0.77);
  EXPECT_EQ(job["filaments"][1]["material"], "PETG");
  Record sum = f.M->Summary();
  EXPECT_EQ(sum["status"], "offline");  // never connected
  EXPECT_EQ(sum["remainingMinutes"], 0);
  EXPECT_EQ(sum["colors"], Record::array({"FFFFFFFF", "000000FF", "00FF00FF"}));
  EXPECT_EQ(sum["filaments"][1]["grams"], 2.3);
  EXPECT_EQ(sum["file"], "J");
  EXPECT_EQ(sum["progress"], 50.0);
}

TEST(BambuRecords, UsedGramsFollowProgressUntilFinished) {
  struct Case {
    std::string Word;
    double Percent;
    double Used;
    std::string Status;
  };
  const std::vector<Case> cases = {{"RUNNING", 50, 10, "printing"}, {"FINISH", 99, 20, "finished"},
                                   {"PREPARE", 50, 10, "idle"},     {"FAILED", 30, 6, "failed"},
                                   {"PAUSE", 12.5, 2.5, "paused"},  {"SLICING", 100, 20, "idle"}};
  for (const auto& c : cases) {
    Fixture f(slice(20, {{1, "PLA", "FF", 20, 6}}));
    f.Report({{"gcode_state", "RUNNING"}, {"subtask_name", "J"}, {"mc_percent", c.Percent}});
    // The analysis hands its own live record over after storing it; wait for that first.
    ASSERT_TRUE(test::waitUntil([&] { return f.M->Summary()["grams"] == 20.0 && f.Sink.LiveCount() == 1; }, 5s));
    f.Sink.Relay = true;
    f.Report({{"gcode_state", c.Word}, {"ams", {{"tray_exist_bits", c.Word}}}});  // signature change: live push
    ASSERT_GE(f.Sink.LiveCount(), 1u) << c.Word;
    Record job = f.Sink.Lives.back().Job;
    EXPECT_EQ(job["usedGrams"], c.Used) << c.Word;
    EXPECT_EQ(job["status"], c.Status) << c.Word;
  }
}

TEST(BambuRecords, WithoutSliceAndBeforeAnyReport) {
  Fixture f;
  Record s = f.M->Summary();
  Record want = {{"name", "X1C"}, {"kind", "Bambu"}, {"ip", "127.0.0.1"}, {"status", "offline"}, {"progress", 0.0},
                 {"file", ""}, {"grams", 0.0}, {"colors", Record::array()}, {"filaments", Record::array()},
                 {"remainingMinutes", 0}, {"lastSeen", 0}};
  EXPECT_EQ(s, want);
  f.Sink.Relay = true;
  f.Report({{"gcode_state", "PREPARE"}, {"mc_remaining_time", 30}, {"ams", {{"tray_exist_bits", "0"}}}});
  ASSERT_EQ(f.Sink.LiveCount(), 1u);
  Record job = f.Sink.Lives[0].Job;
  EXPECT_EQ(job["totalGrams"], 0.0);
  EXPECT_EQ(job["usedGrams"], 0.0);
  EXPECT_EQ(job["filaments"], Record::array());
  EXPECT_EQ(job["status"], "idle");
  EXPECT_EQ(job["remainingMinutes"], 30);
  EXPECT_EQ(job["ams"]["tray_exist_bits"], "0");
  EXPECT_FALSE(job.contains("vt_tray"));
}

TEST(BambuLive, PushedOnlyWithRelayOnFilamentChangeOrEvery15s) {
  FakeClock clock(SysClock::from_time_t(1'700'000'000));
  Fixture f;
  f.Report({{"gcode_state", "RUNNING"}, {"ams", {{"tray_exist_bits", "1"}}}, {"vt_tray", {{"tray_type", "PLA"}}}});
  f.Report({{"ams", {{"tray_exist_bits", "3"}}}});
  EXPECT_EQ(f.Sink.LiveCount(), 0u);  // relay down: nothing
  f.Sink.Relay = true;
  f.Report({{"mc_percent", 1}});
  ASSERT_EQ(f.Sink.LiveCount(), 1u);
  EXPECT_EQ(f.Sink.Lives[0].Job["ams"]["tray_exist_bits"], "3");
  EXPECT_EQ(f.Sink.Lives[0].Job["vt_tray"]["tray_type"], "PLA");
  clock.Advance(15s);
  f.Report({{"mc_percent", 2}});
  EXPECT_EQ(f.Sink.LiveCount(), 1u);
  clock.Advance(1s);
  f.Report({{"mc_percent", 3}});
  EXPECT_EQ(f.Sink.LiveCount(), 2u);
  f.Report({{"ams", {{"tray_exist_bits", "7"}}}});
  EXPECT_EQ(f.Sink.LiveCount(), 3u);
  // The period runs on the monotonic clock: the system clock set back an hour delays nothing,
  // set forward an hour brings nothing early.
  clock.Set(SysClock::from_time_t(1'700'000'000) - 1h);
  clock.Advance(16s);
  f.Report({{"mc_percent", 4}});
  EXPECT_EQ(f.Sink.LiveCount(), 4u);
  clock.Set(SysClock::from_time_t(1'700'000'000) + 2h);
  f.Report({{"mc_percent", 5}});
  EXPECT_EQ(f.Sink.LiveCount(), 4u);
  // Idle: only filament changes push.
  f.Report({{"gcode_state", "IDLE"}});
  clock.Advance(60s);
  f.Report({{"mc_percent", 6}});
  EXPECT_EQ(f.Sink.LiveCount(), 4u);
}

TEST(BambuJobs, AnalysisPerJobIdentityAndStaleResultsDropped) {
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> calls{0};
  RecordingSink sink;
  BambuOptions o;
  o.Fetch = [&](const PrinterInfo&, const std::string& name, const std::string&) -> std::optional<SliceInfo> {
    calls++;
    if (name == "A") std::lock_guard wait(gate);  // job A's download is slow
    return slice(name == "A" ? 1 : 2, {{1, "PLA", name, 1, 1}});
  };
  auto m = std::make_shared<BambuMonitor>(printer(), &sink, o);
  m->HandleForTest({{"gcode_state", "IDLE"}, {"subtask_name", "A"}});
  EXPECT_EQ(calls.load(), 0);  // not in a job state
  m->HandleForTest({{"gcode_state", "PREPARE"}});
  m->HandleForTest({{"gcode_state", "RUNNING"}});  // same identity: no second analysis
  ASSERT_TRUE(test::waitUntil([&] { return calls.load() == 1; }, 5s));
  // One download at a time per printer: B's waits for A's, which is told to stop (a transfer
  // would be cut at once; this fetcher does not listen) and whose result is dropped.
  m->HandleForTest({{"subtask_name", "B"}, {"task_id", "9"}});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);
  hold.unlock();
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["grams"] == 2.0; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m->Summary()["grams"], 2.0);
  EXPECT_EQ(m->Summary()["colors"], Record::array({"B"}));
  EXPECT_EQ(calls.load(), 2);
  // The stored result went to the hub as a live job, relay or not.
  EXPECT_GE(sink.LiveCount(), 1u);
  m->Stop();
}

TEST(BambuJobs, FailedAnalysisLeavesNoGramsAndIsNotRepeated) {
  Fixture f;
  f.Report({{"gcode_state", "RUNNING"}, {"subtask_name", "J"}, {"gcode_file", "/a/b/plate_2.gcode"}});
  ASSERT_TRUE(test::waitUntil([&] { return f.Fetches->Count.load() == 1; }, 5s));
  f.Report({{"mc_percent", 80}});
  f.Word("FINISH");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.Fetches->Count.load(), 1);
  ASSERT_EQ(f.Sink.Snapshot().size(), 1u);
  EXPECT_EQ(f.Sink.Snapshot()[0].Body, "J");
  EXPECT_EQ(f.M->Summary()["grams"], 0.0);
}

// A job seen under way, then the hub stops; the printer ends the job before the hub is back. The
// next start reports that end once, with the grams and key it would have had; an end the hub
// never saw under way (a first start, another job) raises nothing.
TEST(BambuJobs, AnEndWhileTheHubWasDownIsReportedOnceAtTheNextStart) {
  const SliceInfo known = slice(38.2, {{1, "PLA", "FF0000FF", 30.1, 10}, {2, "PETG", "00FF00FF", 8.1, 2.6}});
  const Record job{{"subtask_name", "coin"}, {"task_id", "0"}, {"gcode_file", "/sdcard/coin.gcode.3mf"},
                   {"gcode_start_time", "1767225600"}, {"mc_percent", 40}};
  struct Case {
    const char* Name;
    bool SeenUnderWay;
    bool Analysed;        // the hub read the job file before it stopped
    Record End;           // the first report after the start
    const char* WantType;  // "" = nothing
    const char* WantBody;
  };
  Record finished = job, failed = job, other = job;
  finished["gcode_state"] = "FINISH";
  finished["mc_percent"] = 100;
  failed["gcode_state"] = "FAILED";
  other["gcode_state"] = "FINISH";
  other["gcode_start_time"] = "1767300000";
  other["subtask_name"] = "other";
  const Case cases[] = {
      {"finished", true, true, finished, "print_finished", "coin · 38 g"},
      {"finished, file read only now", true, false, finished, "print_finished", "coin · 38 g"},
      {"failed", true, true, failed, "print_error", "coin"},
      {"never seen under way", false, true, finished, "", ""},
      {"another job ended", true, true, other, "", ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir / "jobs.json";
    std::string firstKey;
    if (c.SeenUnderWay) {
      JobMemory jobs(path);
      Fixture f(c.Analysed ? std::optional<SliceInfo>(known) : std::nullopt, &jobs);
      Record running = job;
      running["gcode_state"] = "RUNNING";
      f.Report(running);
      if (c.Analysed) {
        ASSERT_TRUE(test::waitUntil([&] { return f.M->Summary()["grams"] == 38.2; }, 5s)) << c.Name;
      }
      // What the key would have been had the hub seen the end itself.
      Fixture live(known);
      live.Report(running);
      live.Report(c.End);
      if (!live.Sink.Snapshot().empty()) firstKey = live.Sink.Snapshot()[0].DedupKey;
    }
    for (int start = 0; start < 2; ++start) {
      JobMemory jobs(path);
      Fixture f(known, &jobs);
      f.Report(c.End);
      f.Report(c.End);
      auto ev = f.Sink.Snapshot();
      if (start == 0 && !c.Analysed && *c.WantType) {
        ASSERT_TRUE(test::waitUntil([&] { return !f.Sink.Snapshot().empty(); }, 5s)) << c.Name;
        ev = f.Sink.Snapshot();
      }
      if (start == 1 || !*c.WantType) {
        EXPECT_TRUE(ev.empty()) << c.Name << ", start " << start;
        continue;
      }
      ASSERT_EQ(ev.size(), 1u) << c.Name;
      EXPECT_EQ(ev[0].Type, c.WantType) << c.Name;
      EXPECT_EQ(ev[0].Body, c.WantBody) << c.Name;
      if (!firstKey.empty()) {
        EXPECT_EQ(ev[0].DedupKey, firstKey) << c.Name;
      }
      if (ev[0].Type == "print_finished") {
        ASSERT_TRUE(ev[0].Job) << c.Name;
        EXPECT_EQ((*ev[0].Job)["filaments"].size(), 2u) << c.Name;
        EXPECT_EQ((*ev[0].Job)["usedGrams"], 38.2) << c.Name;
        // The live job ends finished too, not at the progress it had when the hub stopped.
        ASSERT_TRUE(test::waitUntil([&] { return f.Sink.LiveCount() >= 1; }, 5s)) << c.Name;
        EXPECT_EQ(f.Sink.Lives.back().Job["status"], "finished") << c.Name;
      }
    }
  }
}

TEST(BambuCommand, RefusedWithoutConnectionOrForUnknownActions) {
  Fixture f;
  for (std::string a : {"Pause", "PAUSE", "", "home", "stop "}) {
    auto r = f.M->Command(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "bilinmeyen komut: " + a);
  }
  for (std::string a : {"pause", "resume", "stop"}) {
    auto r = f.M->Command(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "yazıcıya bağlı değil");
  }
  EXPECT_FALSE(f.M->Snapshot());
  EXPECT_EQ(f.M->VideoKeyframe().error().Message, "bu yazıcının kamerası Hub üzerinden henüz desteklenmiyor");
  EXPECT_FALSE(f.M->PreferVideo());
}

TEST(BambuPushall, ThrottledToOnceEvery300Seconds) {
  FakeClock clock(SysClock::from_time_t(1'700'000'000));
  Fixture f;
  EXPECT_TRUE(f.M->PushallForTest(true));
  f.Report({{"mc_percent", 1}});  // ends with a non-forced request: not due
  EXPECT_FALSE(f.M->PushallForTest(false));
  clock.Advance(300s);
  EXPECT_FALSE(f.M->PushallForTest(false));
  clock.Advance(1ms);
  EXPECT_TRUE(f.M->PushallForTest(false));
  EXPECT_FALSE(f.M->PushallForTest(false));
  EXPECT_TRUE(f.M->PushallForTest(true));
}
