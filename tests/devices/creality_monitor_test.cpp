// The Creality monitor driven message by message without a network: merging, history and file
// list, filament-system slots and the millimetres booked to them, grams, events with their keys,
// live-job timing, the job and summary records, commands without a session. The event sink is the
// boundary and records what it is given; time comes from FakeClock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "devices/creality/cfs.h"
#include "devices/creality/creality_link.h"
#include "devices/creality/creality_monitor.h"
#include "devices/creality/job_file.h"
#include "support/recording_sink.h"
#include "support/test_support.h"

namespace tavlo {

// Reads what the monitor keeps, under its lock.
struct CrealityTestPeer {
  static Record State(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.state_;
  }
  static bool HasPrev(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.prev_.has_value();
  }
  static std::map<std::string, double> SlotMM(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.slotMM_;
  }
  static std::map<std::string, double> HistoryMM(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    std::map<std::string, double> out;
    m.history_.ForEach([&](const std::string& name, const CrealityMonitor::HistoryEntry& h) { out[name] = h.MM; });
    return out;
  }
  static std::map<std::string, double> EstimateG(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    std::map<std::string, double> out;
    m.files_.ForEach([&](const std::string& name, const CrealityJobFile& f) {
      if (f.Estimate) out[name] = *f.Estimate;
    });
    return out;
  }
  // Names kept from the file list, with or without an estimate.
  static std::vector<std::string> Files(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    std::vector<std::string> out;
    m.files_.ForEach([&](const std::string& name, const CrealityJobFile&) { out.push_back(name); });
    return out;
  }
  static size_t HistoryBytes(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.history_.Bytes();
  }
  static size_t FileBytes(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.files_.Bytes();
  }
  static std::vector<std::string> JobColorMatch(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.jobColorMatch_;
  }
  static std::string Active(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.cfsActive_;
  }
  static std::string SlotSig(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.slotSig_;
  }
  static Record Job(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.jobLocked();
  }
  static std::chrono::nanoseconds PollPeriod(CrealityMonitor& m) { return m.PollPeriod(); }
  static bool FinishWaiting(CrealityMonitor& m) {
    MutexLock lk(m.mu_);
    return m.pending_.has_value();
  }
};

}  // namespace tavlo

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

// The expected keys depend on this second. 1'700'000'000 / 60 is 28333333 with 20 s left over, and
// / 600 is 2833333 with 200 s left over. A step of 60 s therefore raises the minute number by
// exactly one, and a step of 10 min raises the ten-minute number by exactly one.
const TimePoint kT0 = SysClock::from_time_t(1'700'000'000);
constexpr const char* kFile = "/usr/data/printer_data/gcodes/cube.gcode";
// The prefix expected on event keys. It ends in the IP that printer() sets, because that record
// has no serial; a record with a serial is keyed by the serial instead. Change this together with
// printer().
constexpr const char* kKey = "creality:192.0.2.7";

// Density, Diameter and Serial are left at their defaults. Tests that need round grams or another
// key set them on a copy before they build the Fixture, as the monitor is constructed from the
// record.
PrinterInfo printer() {
  PrinterInfo p;
  p.ID = "doc-k2";
  p.Name = "K2";
  p.Kind = "creality";
  p.IP = "192.0.2.7";
  return p;
}

// A box of four slots; `colors` "" leaves a slot empty.
Record box(int id, std::vector<std::string> colors, int selected = -1, std::string type = "PLA") {
  Record mats = Record::array();
  // The number of slots follows `colors`, so a one-element list gives a box with one slot. An
  // empty colour also blanks the type and sets state 0, but the name and the 100 percent stay.
  // With `selected` at -1 no index matches and no slot is marked in use.
  for (int i = 0; i < int(colors.size()); ++i) {
    mats.push_back({{"id", i},
                    {"color", colors[size_t(i)]},
                    {"type", colors[size_t(i)].empty() ? "" : type},
                    {"name", "Hyper PLA"},
                    {"percent", 100},
                    {"selected", i == selected ? 1 : 0},
                    {"state", colors[size_t(i)].empty() ? 0 : 1}});
  }
  return {{"id", id}, {"type", 0}, {"materials", mats}};
}

// Wraps the boxes the way a printer reports them, as a member of the message itself. parseCFS
// takes the inner object with "materialBoxs" directly, so tests that call it build that object by
// hand.
Record boxs(std::vector<Record> boxes) { return {{"boxsInfo", {{"materialBoxs", boxes}}}}; }

// The link of a monitor under test: it opens at Start, records what it is asked to send, and
// answers SendAndWait with `Answer`.
class FakeLink : public CrealityLink {
 public:
  explicit FakeLink(std::weak_ptr<CrealityLinkOwner> owner) : owner_(std::move(owner)) {}
  void Start() override {
    if (auto o = owner_.lock()) o->OnLinkOpen();
  }
  void Stop() override {}
  bool Send(std::string text) override {
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(text));
    return true;
  }
  Result<> SendAndWait(std::string text, std::chrono::milliseconds) override {
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(text));
    return Answer;
  }
  bool Running() const override { return false; }
  // The session ends and the next one opens.
  void Reconnect() {
    if (auto o = owner_.lock()) {
      o->OnLinkClosed("dropped");
      o->OnLinkOpen();
    }
  }
  int Count(const std::string& text) {
    std::lock_guard lk(mu_);
    return int(std::count(sent_.begin(), sent_.end(), text));
  }
  Result<> Answer;

 private:
  std::weak_ptr<CrealityLinkOwner> owner_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

const std::string kAskHistory = R"({"method":"get","params":{"reqHistory":1}})";

struct Fixture {
  explicit Fixture(PrinterInfo p = printer(), CrealityOptions o = {}) {
    o.MakeLink = [this](const std::string&, std::weak_ptr<CrealityLinkOwner> owner, const CrealityLinkOptions&) {
      Link = std::make_shared<FakeLink>(std::move(owner));
      return Link;
    };
    M = std::make_shared<CrealityMonitor>(p, &Sink, o);
  }
  void Msg(const Record& r) { M->OnTextForTest(r.dump()); }
  void Text(const std::string& t) { M->OnTextForTest(t); }
  Record Job() { return CrealityTestPeer::Job(*M); }
  // A finish waiting for its history entry gives up: the wait passes, and a message comes.
  void WaitOutFinish() {
    Clock.Advance(CrealityOptions{}.FinishWait + 1s);
    Msg({{"printProgress", getNum(CrealityTestPeer::State(*M), "printProgress")}});
  }
  FakeClock Clock{kT0};
  RecordingSink Sink;
  std::shared_ptr<FakeLink> Link;
  std::shared_ptr<CrealityMonitor> M;
};

std::string fixture(const std::string& name) { return readFile(sourcePath("tests/data/creality/" + name)); }

// The grams of `mm` millimetres of 1.75 mm filament at 1.24 g/cm³.
double gramsOf(double mm) {
  // Half of 1.75 mm written in centimetres, so that the density in g/cm³ fits; mm / 10 brings the
  // length to the same unit. For 1000 mm the volume is about 2.405 cm³ and the weight 2.98 g, a
  // figure that many tests below expect.
  const double r = 0.0875;
  return r * (3.141592653589793 * r) * (mm / 10) * 1.24;
}

}  // namespace

// ---- Slot table ---------------------------------------------------------------------------

TEST(CrealityCfs, Colours) {
  // The text is trimmed, cut at the first comma and freed of leading '#'. Seven remaining
  // characters that start with 0 lose that 0, so "#0FF00AA" becomes "#FF00AA". Anything that is
  // not six characters long then gives "". The characters are raised to upper case but not checked
  // to be hex digits, as "zzzzzz" shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#0FF00AA", "#FF00AA"}, {"0ff00aa", "#FF00AA"}, {"ff00aa,x", "#FF00AA"}, {"#FFF", ""},
      {" #abcdef ", "#ABCDEF"}, {"", ""},             {"##abcdef", "#ABCDEF"}, {"zzzzzz", "#ZZZZZZ"},
      {"#12345678", ""},        {",ff00aa", ""},      {"#0ffffff", "#FFFFFF"}, {"  ", ""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(cfsColor(in), want) << in;
}

TEST(CrealityCfs, IdsLabelsAndTheExternalHolder) {
  // Boxes reported out of order; an external holder between two boxes takes no letter.
  Record ext = {{"id", 0}, {"type", 1}, {"materials", Record::array({{{"id", 0}, {"color", "#0112233"}, {"type", " PETG "}, {"state", 1}}})}};
  // A slot id is (box - 1) * 4 plus the position in the box, taken from the box's own id and not
  // from its place in the list. Box 3 comes first here and still gets 8 to 11. The last two
  // elements are not objects and are skipped.
  Record info = {{"materialBoxs", Record::array({box(3, {"#0000001", "", "", ""}), box(2, {"", "", "", "#00000AA"}), ext,
                                                 box(1, {"#0FF0000", "", "", ""}), "not a box", 7})}};
  CfsTable t = parseCFS(info);
  std::vector<std::string> ids, labels;
  for (auto& [id, s] : t) {
    ids.push_back(id);
    labels.push_back(s.Label);
  }
  // The table is ordered by id as text, so "10" and "11" stand before "2". Code that needs numeric
  // slot order cannot rely on plain iteration.
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9", "ext254"}));
  EXPECT_EQ(t["0"].Label, "CFS A1");
  EXPECT_EQ(t["3"].Label, "CFS A4");
  EXPECT_EQ(t["4"].Label, "CFS B1");
  EXPECT_EQ(t["7"].Label, "CFS B4");
  EXPECT_EQ(t["7"].Color, "#0000AA");
  EXPECT_EQ(t["8"].Label, "CFS C1");
  EXPECT_EQ(t["ext254"].Label, "Harici");
  EXPECT_EQ(t["ext254"].Material, "PETG");
  EXPECT_EQ(t["ext254"].Color, "#112233");
  EXPECT_TRUE(t["ext254"].Present);
  EXPECT_TRUE(t["0"].Present);
  EXPECT_FALSE(t["1"].Present);

  // The fifth box uses its position as a number; a box id below 1 counts as 1.
  std::vector<Record> five;
  // Box 5 starts at (5 - 1) * 4 = 16. Its label is the box number followed by the slot position
  // counted from 1, hence "CFS 51", where boxes 1 to 3 above show a letter.
  for (int id = 1; id <= 5; ++id) five.push_back(box(id, {"#0FF0000"}));
  EXPECT_EQ(parseCFS({{"materialBoxs", five}})["16"].Label, "CFS 51");
  EXPECT_EQ(parseCFS({{"materialBoxs", Record::array({box(0, {"#0FF0000"})})}})["0"].Label, "CFS A1");
  EXPECT_EQ(parseCFS({{"materialBoxs", Record::array({box(-4, {"", "#0FF0000"})})}})["1"].Label, "CFS A2");
}

TEST(CrealityCfs, SlotMembersReadLoosely) {
  struct Case {
    const char* Name;
    Record Slot;
    bool Present, Selected;
    int64_t Percent;
  };
  // Each row changes how the same few members are written. Numbers and numeric text are truncated
  // toward zero, so 99.9 percent reads as 99; values of another kind, NaN and infinity read as 0;
  // a finite value that is too large is held at 2^53. Loaded and selected both need exactly 1
  // after that.
  const std::vector<Case> cases = {
      {"numbers as text", {{"id", "1"}, {"state", "1"}, {"selected", "1"}, {"percent", "87"}}, true, true, 87},
      {"JSON true is not selected", {{"id", 1}, {"state", 1}, {"selected", true}}, true, false, 0},
      {"1.7 truncates to 1", {{"id", 1}, {"state", 1.7}, {"selected", 1.7}, {"percent", 99.9}}, true, true, 99},
      {"state 2 is not loaded", {{"id", 1}, {"state", 2}, {"selected", 1}}, false, true, 0},
      {"wrong kinds read as zero", {{"id", {1}}, {"state", {{"a", 1}}}, {"color", 5}, {"type", 3}, {"percent", nullptr}}, false, false, 0},
      {"huge and odd numbers", {{"id", 1}, {"state", "NaN"}, {"percent", 1e300}, {"selected", "inf"}}, false, false, int64_t(1) << 53},
  };
  for (auto& c : cases) {
    CfsTable t = parseCFS({{"materialBoxs", Record::array({{{"id", 1}, {"materials", Record::array({c.Slot})}}})}});
    // The table must hold exactly one slot before begin() is dereferenced. The row with an array
    // as its id relies on this too: an unreadable id still yields a slot and does not drop it.
    ASSERT_EQ(t.size(), 1u) << c.Name;
    const CfsSlot& s = t.begin()->second;
    EXPECT_EQ(s.Present, c.Present) << c.Name;
    EXPECT_EQ(s.Selected, c.Selected) << c.Name;
    EXPECT_EQ(s.Percent, c.Percent) << c.Name;
  }
  // An external holder counts as loaded only with a known material or colour.
  Record bare = {{"id", 0}, {"type", 1}, {"materials", Record::array({{{"id", 0}, {"state", 1}, {"color", ""}, {"type", " "}}})}};
  EXPECT_FALSE(parseCFS({{"materialBoxs", Record::array({bare})}})["ext254"].Present);
  // Wrong shapes give an empty table, never an error; absurd ids stay defined.
  for (Record bad : {Record(nullptr), Record("x"), Record{{"materialBoxs", "x"}}, Record{{"materialBoxs", {{"id", 1}}}},
                     Record{{"materialBoxs", Record::array({{{"id", 1}, {"materials", "x"}}})}}}) {
    EXPECT_TRUE(parseCFS(bad).empty()) << bad.dump();
  }
  CfsTable huge = parseCFS({{"materialBoxs", Record::array({{{"id", 1e300}, {"materials", Record::array({{{"id", -1e300}}})}}})}});
  EXPECT_EQ(huge.size(), 1u);
}

TEST(CrealityCfs, ChangesAndSignature) {
  // Builds slots without going through parseCFS, so colours and materials reach cfsChanges exactly
  // as written, including the lower-case "#00ff00" that cfsColor would have raised to upper case.
  auto slot = [](std::string id, bool present, std::string color, std::string material) {
    CfsSlot s;
    s.ID = id;
    s.Present = present;
    s.Color = color;
    s.Material = material;
    return s;
  };
  CfsTable prev = {{"2", slot("2", false, "", "")},
                   {"10", slot("10", true, "#FF0000", "PLA")},
                   {"3", slot("3", true, "#00FF00", "pla")},
                   {"4", slot("4", true, "#0000FF", "PLA")},
                   {"5", slot("5", true, "#0000FF", "PLA")}};
  // A change is reported for a slot that was in the previous table, is loaded now, and was empty
  // before or differs in colour or material. Slot 6 was not in the old table and slot 4 is empty
  // now, so neither is reported; slot 3 differs in letter case alone.
  CfsTable cur = {{"2", slot("2", true, "#ABCDEF", "PLA")},     // loaded
                  {"10", slot("10", true, "#FF0001", "PLA")},   // other colour
                  {"3", slot("3", true, "#00ff00", "PLA")},     // letter case only
                  {"4", slot("4", false, "", "")},              // emptied
                  {"5", slot("5", true, "#0000FF", "PETG")},    // other material
                  {"6", slot("6", true, "#0000FF", "PLA")}};    // new to the table
  std::vector<std::string> ids;
  for (auto& s : cfsChanges(prev, cur)) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "2", "5"}));

  EXPECT_EQ(cfsSignature({}), "");
  CfsSlot s = slot("0", true, "#FF0000", "PLA");
  s.Percent = 100;
  s.Selected = true;
  // Each slot adds "|id:present:material:colour:percent:selected". Percentage and selection are
  // part of the signature although cfsChanges ignores them, so a changed signature does not mean
  // that a spool was changed.
  EXPECT_EQ(cfsSignature({{"0", s}, {"ext254", slot("ext254", false, "", "")}}),
            "|0:true:PLA:#FF0000:100:true|ext254:false:::0:false");
}

// ---- Session schedule ---------------------------------------------------------------------

TEST(CrealityLink, PollCyclesAndReconnectWaits) {
  const std::string req = R"({"method":"get","params":{"ReqPrinterPara":1}})";
  const std::string boxes = R"({"method":"get","params":{"boxsInfo":1}})";
  const std::string hist = R"({"method":"get","params":{"reqHistory":1}})";
  const std::string files = R"({"method":"get","params":{"reqGcodeFile":1}})";
  // The state is asked for in every cycle, the boxes in every third, the history and the file list
  // in every tenth. Cycle 0 satisfies all of them, so a new session begins with a full picture;
  // cycle 30 is the next one where both multiples meet.
  const std::vector<std::pair<uint64_t, std::vector<std::string>>> cycles = {
      {0, {req, boxes, hist, files}}, {1, {req}}, {3, {req, boxes}}, {6, {req, boxes}}, {9, {req, boxes}},
      {10, {req, hist, files}},       {20, {req, hist, files}},       {30, {req, boxes, hist, files}}, {31, {req}},
  };
  for (auto& [n, want] : cycles) {
    auto got = crealityPollRequests(n);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << "cycle " << n;
  }

  CrealityLinkOptions o;  // 2 s, doubling below 60 s
  std::vector<int64_t> waits;
  std::chrono::milliseconds w{0};
  for (int i = 0; i < 8; ++i) waits.push_back((w = crealityReconnectDelay(w, false, o)).count() / 1000);
  // The limit is compared before doubling: 32 is below 60 and becomes 64, and 64 is no longer
  // below 60 and stays. The longest wait is therefore 64 s and not 60 s. Starting from 0 gives the
  // first wait of 2 s.
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 64, 64}));
  // A session that reached the printer starts again at 2 s, then doubles.
  w = crealityReconnectDelay(w, true, o);
  EXPECT_EQ(w, 2s);
  EXPECT_EQ(crealityReconnectDelay(w, false, o), 4s);
}

TEST(CrealityMessages, PollPeriodFollowsTheState) {
  CrealityOptions o;
  o.PollActive = 2s;
  o.PollIdle = 15s;
  auto m = std::make_shared<CrealityMonitor>(printer(), nullptr, o);
  EXPECT_EQ(CrealityTestPeer::PollPeriod(*m), 15s);
  const std::vector<std::pair<Record, std::chrono::nanoseconds>> cases = {
      {1, 2s}, {"1", 2s}, {1.7, 2s}, {" 1 ", 2s}, {2, 15s}, {Record::object(), 15s}, {"x", 15s}, {5, 15s}, {0.9, 15s},
  };
  // The same monitor takes all cases in turn, so each value also has to replace the one before it.
  // 1.7 truncates to 1 and polls quickly; 0.9 truncates to 0 and does not. State 5 uses the slow
  // period as well, although the job record calls it paused.
  for (auto& [st, want] : cases) {
    m->OnTextForTest(Record{{"state", st}}.dump());
    EXPECT_EQ(CrealityTestPeer::PollPeriod(*m), want) << st.dump();
  }
}

// ---- Messages -----------------------------------------------------------------------------

TEST(CrealityMessages, ParamsReplaceTopLevelMembersAndTheStateNamesAreKept) {
  Fixture f;
  f.Msg({{"state", 2}, {"params", {{"state", 1}, {"printProgress", 5}}}, {"nozzleTemp", "219.7"}});
  Record st = CrealityTestPeer::State(*f.M);
  EXPECT_EQ(st, (Record{{"state", 1}, {"printProgress", 5}}));
  EXPECT_TRUE(CrealityTestPeer::HasPrev(*f.M));
  // The first detection sends one live job (printing, nothing sent yet) and raises nothing.
  EXPECT_EQ(f.Sink.Lives.size(), 1u);
  EXPECT_TRUE(f.Sink.Events.empty());

  // "params" of another kind is no view; values are stored as received; missing names stay.
  f.Msg({{"params", Record::array({1})}, {"err", {{"errcode", 0}, {"key", 0}}}, {"hostname", "K1 SE-7E0E"}});
  st = CrealityTestPeer::State(*f.M);
  EXPECT_EQ(st["err"], (Record{{"errcode", 0}, {"key", 0}}));
  EXPECT_EQ(st["state"], 1);
  EXPECT_EQ(st.size(), 4u);

  // The real first message of a K1 SE and its delta.
  f.Text(fixture("creality2mqtt_K1SE_initial_snapshot_printing_reduced.json"));
  f.Text(fixture("creality2mqtt_K1SE_delta_temps_progress.json"));
  st = CrealityTestPeer::State(*f.M);
  EXPECT_EQ(st["printFileName"], "/usr/data/printer_data/gcodes/Meta.gcode");
  EXPECT_EQ(st["usedMaterialLength"], 2654);
  EXPECT_EQ(st["printJobTime"], 1273);
  EXPECT_EQ(st["printStartTime"], 1764623088);  // the run's name
  EXPECT_EQ(st.size(), 10u);  // no "materialStatus" or "printId" in either
  EXPECT_EQ(f.Job()["name"], "Meta.gcode");
  EXPECT_EQ(f.Job()["remainingMinutes"], 12);
}

TEST(CrealityMessages, IgnoredTextsAndHeartBeats) {
  Fixture f;
  // None of these may touch the monitor. The object with the extra closing brace is not valid
  // JSON, the two bracket texts nest too deeply, the list and the quoted text are valid JSON but
  // not objects, and the heart beat is dropped although it carries a state.
  for (const std::string& t : std::vector<std::string>{"", "   ", "ok", " ok \n", "not json", "[1,2]", "\"text\"", "{\"state\":", "{\"a\":1}}",
                        std::string(100, '[') + std::string(100, ']'),
                        "{\"x\":" + std::string(70, '[') + std::string(70, ']') + "}",
                        R"({"ModeCode":"heart_beat","msg":"2024-01-01 10:00:00","state":1})"}) {
    f.Text(t);
  }
  EXPECT_EQ(f.M->Summary()["lastSeen"], 0);
  EXPECT_EQ(CrealityTestPeer::State(*f.M), Record::object());
  EXPECT_TRUE(f.Sink.Lives.empty());

  // A bracket inside a text does not count as nesting; anything else sets lastSeen.
  f.Clock.Advance(5s);
  f.Text(R"({"hostname":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})");
  EXPECT_EQ(f.M->Summary()["lastSeen"], 1'700'000'005);
  f.Clock.Advance(5s);
  // The clock has moved on by 5 s, yet lastSeen keeps its old value: a heart beat is not counted
  // as news from the printer. The message after it has the same member with another value and does
  // count.
  f.Text(R"({"ModeCode":"heart_beat"})");
  EXPECT_EQ(f.M->Summary()["lastSeen"], 1'700'000'005);
  f.Text(R"({"ModeCode":"other"})");
  EXPECT_EQ(f.M->Summary()["lastSeen"], 1'700'000'010);
}

TEST(CrealityMessages, HistoryAndFileList) {
  Fixture f;
  f.Text(fixture("ke_EnderV3KE_historyList_record_assembled.json"));
  EXPECT_EQ(CrealityTestPeer::HistoryMM(*f.M), (std::map<std::string, double>{{"/usr/data/printer_data/gcodes/test.gcode", 675.59}}));
  // Neither slot tracking nor detection runs for a message without state members.
  EXPECT_FALSE(CrealityTestPeer::HasPrev(*f.M));
  EXPECT_TRUE(f.Sink.Lives.empty());

  // One row for each reason to drop an entry: no length used, no name, an empty name, not a
  // number, a negative length, a name that is not text, and an entry that is not an object.
  // "/b.gcode" appears twice, first with 12.5 as text and then with 20, and the later one wins.
  f.Msg({{"historyList", Record::array({
                             {{"filename", "/a.gcode"}, {"usagematerial", 0}},
                             {{"usagematerial", 10}},
                             {{"filename", ""}, {"usagematerial", 10}},
                             {{"filename", "/b.gcode"}, {"usagematerial", "12.5"}},
                             {{"filename", "/c.gcode"}, {"usagematerial", "NaN"}},
                             {{"filename", "/d.gcode"}, {"usagematerial", -3}},
                             {{"filename", 5}, {"usagematerial", 10}},
                             "not an object",
                             {{"filename", "/b.gcode"}, {"usagematerial", 20}},
                         })}});
  EXPECT_EQ(CrealityTestPeer::HistoryMM(*f.M), (std::map<std::string, double>{
                                                   {"/usr/data/printer_data/gcodes/test.gcode", 675.59}, {"/b.gcode", 20}}));
  // Both members have the wrong shape. They must be passed over without clearing what earlier
  // messages filled in.
  f.Msg({{"historyList", "not a list"}, {"retGcodeFileInfo2", {{"name", "x"}}}});
  // Weights can be a number, a numeric text or a list with one part per filament, which is added
  // up: 29.15 + 40.63 + 80.31 + 57.78 = 207.87. A weight of 0 or a list with one unreadable part
  // gives no estimate, so two entries are left.
  f.Msg({{"retGcodeFileInfo2", Record::array({{{"name", "a.gcode"}, {"filamentWeight", "12.5"}},
                                              {{"name", "b.gcode"}, {"filamentWeight", 0}},
                                              {{"name", ""}, {"filamentWeight", 3}},
                                              {{"filamentWeight", 3}},
                                              {{"name", "k2.gcode"}, {"filamentWeight", "29.15, 40.63, 80.31, 57.78"}},
                                              {{"name", "bad.gcode"}, {"filamentWeight", "29.15, x"}}})}});
  auto est = CrealityTestPeer::EstimateG(*f.M);
  ASSERT_EQ(est.size(), 2u);
  EXPECT_EQ(est["a.gcode"], 12.5);
  EXPECT_NEAR(est["k2.gcode"], 207.87, 1e-9);

  // A printer that keeps sending new names does not grow the maps without end.
  Record many = Record::array();
  // 12'000 new names against room for 10'000. The count must stop at the limit and the last name
  // must still be there, which means that older entries make way and new ones are not refused.
  for (int i = 0; i < 12'000; ++i) many.push_back({{"name", "f" + std::to_string(i)}, {"filamentWeight", 1}});
  f.Msg({{"retGcodeFileInfo2", many}});
  EXPECT_EQ(CrealityTestPeer::EstimateG(*f.M).size(), 10'000u);
  EXPECT_EQ(CrealityTestPeer::EstimateG(*f.M).count("f11999"), 1u);
}

TEST(CrealityMessages, FileWeightsAsTheyAreSent) {
  // Blank parts between commas are skipped, every other part must be a finite number, and the sum
  // must be finite and above zero. "-1, 3" therefore gives 2 while "-5, 3" gives nothing, and two
  // values of 1e308 fail because their sum overflows. A boolean is not read as 1.
  const std::vector<std::pair<Record, std::optional<double>>> cases = {
      {"29.15, 40.63, 80.31, 57.78", 207.87},
      {"29.15,40.63", 69.78},
      {" 5 , ,7 ", 12},
      {"5,", 5},
      {12.5, 12.5},
      {"12.5", 12.5},
      {" 7 ", 7},
      {"1e2", 100},
      {"1,x", std::nullopt},
      {"0,0", std::nullopt},
      {",,", std::nullopt},
      {"-5, 3", std::nullopt},
      {"-1, 3", 2},
      {"nan, 1", std::nullopt},
      {"1, inf", std::nullopt},
      {"1e308, 1e308", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
      {0, std::nullopt},
      {-3, std::nullopt},
      {"abc", std::nullopt},
      {true, std::nullopt},
      {Record::array({1, 2}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (auto& [in, want] : cases) {
    auto got = crealityFileEstimate(in);
    // Stops the test at the first case that disagrees, since the value is dereferenced right
    // after.
    ASSERT_EQ(got.has_value(), want.has_value()) << in.dump();
    if (want) {
      EXPECT_NEAR(*got, *want, 1e-9) << in.dump();
    }
  }
}

// What the job memory keeps of a file-list entry reads back as the same file.
TEST(CrealityMessages, FileEntriesKeptBesideARunReadBackAlike) {
  const std::vector<Record> entries = {
      {{"path", "/usr/data/printer_data/gcodes/cube.gcode"}, {"filamentWeight", "29.15, 40.63, 80.31, 57.78"},
       {"materialUsed", "9694.88,13512.64,26711.89,19217.47"}, {"materialColors", "#FFFFFF;#72A530;#9EA7AE;#FFF014"},
       {"material", "PLA;PLA;PLA;PETG"}, {"match", "T1A=T1D T1B=T1A T1C=T1C T1D=T1B T2A=T0A T1E=T1A"}},
      {{"name", "single.gcode"}, {"filamentWeight", 18.44}},
      {{"name", "odd.gcode"}, {"filamentWeight", "0.1, , 3e2"}, {"match", "T2C=T3B T1A=T2D"}},
  };
  for (const auto& entry : entries) {
    auto file = crealityJobFile(entry, 4096);
    ASSERT_TRUE(file) << entry.dump();
    auto again = crealityJobFile(crealityJobFileEntry(file->first, file->second), 4096);
    ASSERT_TRUE(again) << entry.dump();
    EXPECT_EQ(again->first, file->first);
    EXPECT_EQ(again->second.Estimate, file->second.Estimate) << entry.dump();
    EXPECT_EQ(again->second.Weights, file->second.Weights) << entry.dump();
    EXPECT_EQ(again->second.Millimetres, file->second.Millimetres) << entry.dump();
    EXPECT_EQ(again->second.Colors, file->second.Colors) << entry.dump();
    EXPECT_EQ(again->second.Materials, file->second.Materials) << entry.dump();
    EXPECT_EQ(again->second.Match, file->second.Match) << entry.dump();
  }
}

// ---- Usage per slot and grams -------------------------------------------------------------

TEST(CrealitySlots, MillimetresBookedToTheSlotInUse) {
  PrinterInfo p = printer();
  // 1500 mm weigh exactly 30 g at this density.
  p.Density = 30 / gramsOf(1500) * 1.24;
  Fixture f(p);
  f.Msg({{"state", 0}});
  f.Msg({{"state", 1}, {"usedMaterialLength", 0}, {"printFileName", kFile}});
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00", "", ""}, 0), box(2, {"#00000FF"})}));
  EXPECT_EQ(CrealityTestPeer::Active(*f.M), "0");
  f.Msg({{"usedMaterialLength", 1000}});
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00", "", ""}, 1), box(2, {"#00000FF"})}));
  f.Msg({{"usedMaterialLength", "1500"}});
  EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M), (std::map<std::string, double>{{"0", 1000}, {"1", 500}}));
  Record job = f.Job();
  EXPECT_EQ(job["usedGrams"], 30.0);
  Record want = Record::array({{{"index", 1}, {"material", "PLA"}, {"colorHex", "#FF0000"}, {"grams", 20.0}, {"slot", "0"}},
                               {{"index", 2}, {"material", "PLA"}, {"colorHex", "#00FF00"}, {"grams", 10.0}, {"slot", "1"}}});
  EXPECT_EQ(job["filaments"], want);

  // Selecting an empty slot keeps the one in use; a box's slot of the second box counts from 4.
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00", "", ""}, 2), box(2, {"#00000FF"})}));
  EXPECT_EQ(CrealityTestPeer::Active(*f.M), "1");
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00", "", ""}), box(2, {"#00000FF"}, 0)}));
  f.Msg({{"usedMaterialLength", 1600}});
  EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M)["4"], 100);

  // Unreadable lengths change nothing; a counter that goes back starts the split again.
  for (Record bad : {Record("x"), Record(nullptr), Record("inf"), Record("NaN"), Record::object()}) {
    f.Msg({{"usedMaterialLength", bad}});
  }
  EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M).size(), 3u);
  f.Msg({{"usedMaterialLength", 50}});
  EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M), (std::map<std::string, double>{{"4", 50}}));

  // A new job (state to 1 from anything else) empties the split, also without the counter going back.
  f.Msg({{"state", 2}, {"usedMaterialLength", 80}});
  EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M)["4"], 80);
  f.Msg({{"state", 1}, {"usedMaterialLength", 90}});
  EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M), (std::map<std::string, double>{{"4", 90}}));
  // Booked to the slot last marked, but counted only once the new job marks it in use.
  EXPECT_EQ(f.Job()["filaments"][0]["slot"], "main");
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00", "", ""}), box(2, {"#00000FF"}, 0)}));
  EXPECT_EQ(f.Job()["filaments"][0]["slot"], "4");
}

TEST(CrealitySlots, NothingBookedWithoutTableOrSlotInUse) {
  Fixture f;
  f.Msg({{"state", 1}, {"usedMaterialLength", 100}});
  EXPECT_TRUE(CrealityTestPeer::SlotMM(*f.M).empty());
  // A table, but no slot marked in use: the length advances without being booked.
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"})}));
  f.Msg({{"usedMaterialLength", 300}});
  EXPECT_TRUE(CrealityTestPeer::SlotMM(*f.M).empty());
  // Slot 1 is in use from here on. The 300 mm seen earlier stay unbooked, and the next length adds
  // 350 - 300 = 50. If the last length had not advanced while no slot was in use, slot 1 would be
  // charged for all 350.
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"}, 1)}));
  f.Msg({{"usedMaterialLength", 350}});
  EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M), (std::map<std::string, double>{{"1", 50}}));
  // An empty report keeps the table and the slot in use.
  f.Msg({{"boxsInfo", {{"materialBoxs", Record::array()}}}});
  f.Msg({{"usedMaterialLength", 360}});
  EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M)["1"], 60);
}

TEST(CrealitySlots, GramsFromLengthOrHistory) {
  struct Case {
    const char* Name;
    std::vector<Record> Msgs;
    double Grams;
  };
  const Record hist = {{"historyList", Record::array({{{"filename", kFile}, {"usagematerial", 2000}}})}};
  const Record noHist = {{"historyList", Record::array()}};
  const Record idle = {{"state", 0}};
  const Record run = {{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 0}};
  const std::vector<Case> cases = {
      {"one metre", {{{"usedMaterialLength", 1000}}}, 2.98},
      {"numeric text", {{{"usedMaterialLength", " 1000 "}}}, 2.98},
      {"history of the run once done", {idle, noHist, run, hist, {{"printProgress", 100}}}, 5.97},
      {"no history before 100 %", {idle, noHist, run, hist, {{"printProgress", 99}}}, 0},
      {"history of another file", {idle, noHist, run, hist, {{"printFileName", "/x/cube.gcode"}, {"printProgress", 100}}}, 0},
      {"history of an earlier run of the file", {idle, hist, run, hist, {{"printProgress", 100}}}, 0},
      {"history without any run", {hist, {{"printFileName", kFile}, {"printProgress", 100}}}, 0},
      {"negative length", {{{"usedMaterialLength", -5}}}, 0},
      {"unreadable length", {{{"usedMaterialLength", "x"}}}, 0},
  };
  for (auto& c : cases) {
    Fixture f;
    for (auto& m : c.Msgs) f.Msg(m);
    EXPECT_EQ(f.Job()["usedGrams"], c.Grams) << c.Name;
  }
  // Density and diameter of the printer record.
  PrinterInfo p = printer();
  p.Diameter = 2.85;
  p.Density = 1.0;
  Fixture f(p);
  f.Msg({{"usedMaterialLength", 1000}});
  EXPECT_EQ(f.Job()["usedGrams"], 6.38);
}

// ---- Events -------------------------------------------------------------------------------

TEST(CrealityEvents, FinishBodyKeyAndJob) {
  struct Case {
    const char* Name;
    Record Extra;  // merged into the running state before the finish
    std::string Body;
  };
  const double mmFor12g = 12.4 / gramsOf(1) ;
  const std::vector<Case> cases = {
      {"used grams", {{"usedMaterialLength", mmFor12g}}, "cube.gcode · 12 g"},
      {"estimate when nothing was used", {{"usedMaterialLength", 0}}, "cube.gcode · 30 g"},
      {"file name alone", {{"usedMaterialLength", 0}, {"printFileName", "/x/other.gcode"}}, "other.gcode"},
  };
  for (auto& c : cases) {
    Fixture f;
    f.Msg({{"retGcodeFileInfo2", Record::array({{{"name", "cube.gcode"}, {"filamentWeight", "30"}}})}});
    Record running = {{"state", 1}, {"printFileName", kFile}, {"printJobTime", 1272}, {"printProgress", 99}};
    running.update(c.Extra);
    f.Msg(running);
    f.Sink.Clear();
    f.Msg({{"state", 2}, {"printProgress", 100}});
    // Without a used length the finish waits for the history, which never names this run.
    if (f.Sink.Events.empty()) f.WaitOutFinish();
    ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"}) << c.Name;
    const Event& e = f.Sink.Events[0];
    EXPECT_EQ(e.Body, c.Body) << c.Name;
    EXPECT_EQ(e.PrinterID, "doc-k2");
    EXPECT_EQ(e.PrinterName, "K2");
    EXPECT_EQ(e.Slot, "");
    EXPECT_EQ(e.Created, kZeroTime);
    EXPECT_EQ(e.DedupKey, std::string(kKey) + "|finish|" + running["printFileName"].get<std::string>() + "|21") << c.Name;
    ASSERT_TRUE(e.Job) << c.Name;
    EXPECT_EQ((*e.Job)["status"], "finished");
    EXPECT_EQ((*e.Job)["progress"], 100.0);
    // The finish and the change of state each hand over a live job.
    EXPECT_EQ(f.Sink.Lives.size(), 2u) << c.Name;
    EXPECT_EQ(f.Sink.Lives[0].Job["status"], "finished");
  }
  // The job record of the first case in full.
  Fixture f;
  f.Msg({{"state", 1}, {"printFileName", kFile}, {"printJobTime", "1272"}, {"printLeftTime", 119}, {"printProgress", "58"},
         {"usedMaterialLength", 1000}});
  EXPECT_EQ(f.Job(), (Record{{"name", "cube.gcode"},
                              {"status", "printing"},
                              {"progress", 58.0},
                              {"usedGrams", 2.98},
                              {"estimatedGrams", 0.0},
                              {"filaments", Record::array({{{"index", 1}, {"grams", 2.98}, {"slot", "main"}}})},
                              {"printSeconds", 1272},
                              {"remainingMinutes", 1}}));
}

TEST(CrealityEvents, RepeatedFinishGivesTheSameKeyAnotherRunAnother) {
  Fixture f;
  auto finish = [&](int seconds) {
    f.Msg({{"state", 1}, {"printFileName", kFile}, {"printJobTime", seconds}, {"usedMaterialLength", 100}});
    f.Msg({{"state", 2}});
  };
  finish(1272);
  finish(1279);  // a flicker within the same minute
  finish(1400);  // another print of the same file
  std::vector<std::string> keys;
  for (auto& e : f.Sink.Events) keys.push_back(e.DedupKey);
  const std::string k = std::string(kKey) + "|finish|" + kFile + "|";
  EXPECT_EQ(keys, (std::vector<std::string>{k + "21", k + "21", k + "23"}));
}

TEST(CrealityEvents, StateSequences) {
  struct Case {
    const char* Name;
    std::vector<Record> Msgs;
    std::vector<std::string> Types;
  };
  const Record boxes = boxs({box(1, {"#0FF0000"}, 0)});
  const std::vector<Case> cases = {
      {"first message raises nothing", {{{"state", 2}, {"materialStatus", 1}, {"err", {{"errcode", 7}}}}}, {}},
      {"a finish whose resume was missed", {{{"state", 1}, {"usedMaterialLength", 10}}, {{"state", 5}}, {{"state", 2}}},
       {"print_finished"}},
      {"failed raises nothing", {{{"state", 1}}, {{"state", 4}}}, {}},
      {"run-out while printing", {{{"state", 1}, {"materialStatus", 0}}, {{"materialStatus", "1"}}}, {"filament_out"}},
      {"run-out while idle", {{{"state", 0}, {"materialStatus", 0}}, {{"materialStatus", 1}}}, {}},
      {"run-out already reported", {{{"state", 1}, {"materialStatus", 1}}, {{"materialStatus", 1}}}, {}},
      {"run-out after an unknown status", {{{"state", 1}}, {{"materialStatus", 1}}}, {"filament_out"}},
      {"spool back without filament system", {{{"materialStatus", 1}}, {{"materialStatus", 0}}}, {"spool_changed"}},
      {"spool back with filament system", {boxes, {{"materialStatus", 1}}, {{"materialStatus", 0}}}, {}},
      {"error code", {{{"err", {{"errcode", 0}}}}, {{"err", {{"errcode", "2003"}, {"key", 1}}}}, {{"err", {{"errcode", 2003}}}}},
       {"print_error"}},
      {"error then none then again", {{{"err", {{"errcode", 2003}}}}, {{"err", {{"errcode", 0}}}}, {{"err", {{"errcode", 2003}}}}},
       {"print_error"}},
      {"error of another kind", {{{"err", 0}}, {{"err", 2003}}, {{"err", "2003"}}}, {}},
  };
  for (auto& c : cases) {
    Fixture f;
    for (auto& m : c.Msgs) f.Msg(m);
    EXPECT_EQ(f.Sink.Types(), c.Types) << c.Name;
  }
}

TEST(CrealityEvents, BodiesAndKeysOfTheOtherEvents) {
  Fixture f;
  f.Msg({{"state", 1}, {"printFileName", kFile}, {"materialStatus", 0}, {"err", {{"errcode", 0}}}});
  f.Msg({{"materialStatus", 1}});
  f.Msg({{"materialStatus", 0}});
  f.Msg({{"err", {{"errcode", 2003}}}});
  f.Msg({{"err", {{"errcode", 0}}}});
  f.Msg({{"err", {{"errcode", 2003}}}});
  f.Clock.Advance(10min);
  f.Msg({{"materialStatus", 1}});
  ASSERT_EQ(f.Sink.Types(), (std::vector<std::string>{"filament_out", "spool_changed", "print_error", "print_error", "filament_out"}));
  auto& e = f.Sink.Events;
  EXPECT_EQ(e[0].Body, "cube.gcode");
  // The run-out key ends in the ten-minute number, 1'700'000'000 / 600 = 2833333. After the clock
  // moves on by 10 min the same run-out of the same file gets 2833334 and counts as a new event.
  // The spool key below uses minutes and gives 28333333.
  EXPECT_EQ(e[0].DedupKey, std::string(kKey) + "|runout|" + kFile + "|2833333");
  EXPECT_FALSE(e[0].Job);
  EXPECT_EQ(e[1].Body, "K2: hangi makarayı taktın? Uygulamada seç.");
  EXPECT_EQ(e[1].Slot, "main");
  EXPECT_EQ(e[1].DedupKey, std::string(kKey) + "|swap|28333333");
  EXPECT_EQ(e[2].Body, "Hata kodu 2003");
  // This key carries the code and the file but no time. The same error in the same print repeats
  // its key however long it lasts or however often it comes back.
  EXPECT_EQ(e[2].DedupKey, std::string(kKey) + "|err|2003|" + kFile);
  EXPECT_EQ(e[3].DedupKey, e[2].DedupKey);  // the hub drops the repeat
  EXPECT_EQ(e[4].DedupKey, std::string(kKey) + "|runout|" + kFile + "|2833334");
  for (auto& ev : e) {
    EXPECT_EQ(ev.PrinterID, "doc-k2");
    EXPECT_EQ(ev.Created, kZeroTime);
  }
  // A printer with a serial is keyed by it.
  PrinterInfo p = printer();
  p.Serial = "F012345";
  Fixture g(p);
  // The code 0 is sent first so that code 1 is a change and not the baseline. No file has been
  // reported yet, so the key ends in an empty name after the last bar.
  g.Msg({{"err", {{"errcode", 0}}}});
  g.Msg({{"err", {{"errcode", 1}}}});
  EXPECT_EQ(g.Sink.Events.at(0).DedupKey, "creality:F012345|err|1|");
}

TEST(CrealityEvents, SpoolChangesInTheFilamentSystem) {
  Fixture f;
  // The first table is the baseline.
  f.Msg(boxs({box(1, {"#0FF0000", "", "", ""}), box(2, {"", "", "", ""})}));
  EXPECT_TRUE(f.Sink.Events.empty());
  // Slot 5 (box 2, second slot) loaded: one event for it.
  f.Msg(boxs({box(1, {"#0FF0000", "", "", ""}), box(2, {"", "#000FF00", "", ""})}));
  ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"spool_changed"});
  // (2 - 1) * 4 + 1 = 5. The label in the event text counts the same slot as B2, since letters
  // stand for boxes and positions start at 1.
  EXPECT_EQ(f.Sink.Events[0].Slot, "5");
  EXPECT_EQ(f.Sink.Events[0].Body, "K2 · CFS B2: hangi makarayı taktın? Uygulamada seç.");
  EXPECT_EQ(f.Sink.Events[0].DedupKey, std::string(kKey) + "|cfs|5|#00FF00|28333333");
  EXPECT_FALSE(f.Sink.Events[0].Job);
  // Emptied and loaded again with the same colour in the same minute: the same key (dropped by
  // the hub); a minute later a new key.
  f.Msg(boxs({box(1, {"#0FF0000", "", "", ""}), box(2, {"", "", "", ""})}));
  f.Msg(boxs({box(1, {"#0FF0000", "", "", ""}), box(2, {"", "#000FF00", "", ""})}));
  f.Clock.Advance(60s);
  // Emptying a slot raises nothing by itself, but it has to be seen for the reload after it to
  // count as a change. The reload falls into minute 28333334 and gets its own key.
  f.Msg(boxs({box(1, {"#0FF0000", "", "", ""}), box(2, {"", "", "", ""})}));
  f.Msg(boxs({box(1, {"#0FF0000", "", "", ""}), box(2, {"", "#000FF00", "", ""})}));
  ASSERT_EQ(f.Sink.Events.size(), 3u);
  EXPECT_EQ(f.Sink.Events[1].DedupKey, f.Sink.Events[0].DedupKey);
  EXPECT_EQ(f.Sink.Events[2].DedupKey, std::string(kKey) + "|cfs|5|#00FF00|28333334");
  // Only the letter case of the material changed: nothing. Two slots at once: in id order.
  f.Msg(boxs({box(1, {"#0FF0000", "", "", ""}, -1, "pla"), box(2, {"", "#000FF00", "", ""}, -1, "pla")}));
  EXPECT_EQ(f.Sink.Events.size(), 3u);
  // Both colours change by one digit in a single message. The material goes from "pla" back to
  // "PLA", which alone would not count.
  f.Msg(boxs({box(1, {"#0FF0001", "", "", ""}), box(2, {"", "#000FF01", "", ""})}));
  ASSERT_EQ(f.Sink.Events.size(), 5u);
  EXPECT_EQ(f.Sink.Events[3].Slot, "0");
  EXPECT_EQ(f.Sink.Events[4].Slot, "5");
}

// A box message is not parsed again when its text repeats; a table that came in between (here
// with the state, in one message) makes the same text count again.
TEST(CrealityEvents, RepeatedBoxTextAfterAnotherTable) {
  Fixture f;
  const std::string loaded = boxs({box(1, {"#0FF0000", "", "", ""})}).dump();
  f.Msg(boxs({box(1, {"", "", "", ""})}));
  f.Text(loaded);
  f.Text(loaded);
  ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"spool_changed"});
  Record mixed = boxs({box(1, {"", "", "", ""})});
  // The state member makes this another kind of message from the plain box report, while its empty
  // table still becomes the current one. A comparison with the last plain box text alone would
  // then take the next `loaded` for a repeat and miss the reload.
  mixed["state"] = 1;
  f.Msg(mixed);
  f.Clock.Advance(60s);
  f.Text(loaded);
  ASSERT_EQ(f.Sink.Events.size(), 2u);
  EXPECT_EQ(f.Sink.Events[1].Slot, "0");
}

// ---- Live jobs ----------------------------------------------------------------------------

TEST(CrealityLive, TimingWithAndWithoutRelay) {
  Fixture f;
  f.Msg(boxs({box(1, {"#0FF0000"}, 0)}));
  f.Msg({{"state", 0}});
  EXPECT_TRUE(f.Sink.Lives.empty());
  // The first live job goes out at the change to printing, with no waiting time. It carries the
  // box information received two messages earlier, so a receiver needs no separate box report.
  f.Msg({{"state", 1}, {"printFileName", kFile}});
  ASSERT_EQ(f.Sink.Lives.size(), 1u);
  EXPECT_EQ(f.Sink.Lives[0].Id, "doc-k2");
  EXPECT_EQ(f.Sink.Lives[0].Name, "K2");
  EXPECT_EQ(f.Sink.Lives[0].Job["boxsInfo"]["materialBoxs"][0]["id"], 1);
  // Paused: at once, then once per minute; no event.
  f.Msg({{"state", 3}});
  EXPECT_EQ(f.Sink.Lives.size(), 2u);
  // Exactly 60 s are not enough; the elapsed time must be longer than the period. One more second
  // sends the live job.
  f.Clock.Advance(60s);
  f.Msg({{"printJobTime", 1}});
  EXPECT_EQ(f.Sink.Lives.size(), 2u);
  f.Clock.Advance(1s);
  f.Msg({{"printJobTime", 2}});
  EXPECT_EQ(f.Sink.Lives.size(), 3u);
  EXPECT_EQ(f.Sink.Lives.back().Job["status"], "paused");
  // With the relay connected, every 15 s.
  f.Sink.Relay = true;
  f.Clock.Advance(16s);
  f.Msg({{"printJobTime", 3}});
  EXPECT_EQ(f.Sink.Lives.size(), 4u);
  // Idle: only the change to failed, then nothing.
  f.Msg({{"state", 4}});
  EXPECT_EQ(f.Sink.Lives.size(), 5u);
  f.Clock.Advance(1h);
  f.Msg({{"printJobTime", 4}});
  f.Msg({{"state", 0}});
  EXPECT_EQ(f.Sink.Lives.size(), 5u);
  EXPECT_TRUE(f.Sink.Events.empty());
}

TEST(CrealityLive, SlotChangesGoOutOnlyOverTheRelay) {
  Fixture f;
  f.Msg(boxs({box(1, {"#0FF0000"})}));
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"})}));
  EXPECT_TRUE(f.Sink.Lives.empty());
  EXPECT_EQ(CrealityTestPeer::SlotSig(*f.M), "");
  f.Sink.Relay = true;
  // The same text as the message before, and it is sent now. Without a relay the signature was
  // left empty, so the first report after the relay connects still differs from it and the
  // receiver gets the current slots.
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"})}));
  ASSERT_EQ(f.Sink.Lives.size(), 1u);
  EXPECT_EQ(f.Sink.Lives[0].Job["boxsInfo"]["materialBoxs"][0]["materials"].size(), 2u);
  // Unchanged slots send nothing; any shown change (here the percentage) sends again.
  f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"})}));
  EXPECT_EQ(f.Sink.Lives.size(), 1u);
  Record b = boxs({box(1, {"#0FF0000", "#000FF00"})});
  b["boxsInfo"]["materialBoxs"][0]["materials"][1]["percent"] = 40;
  f.Msg(b);
  EXPECT_EQ(f.Sink.Lives.size(), 2u);
  // That live job also delays the periodic one of a running job.
  f.Msg({{"state", 0}});
  f.Msg({{"state", 1}});
  EXPECT_EQ(f.Sink.Lives.size(), 3u);
  // 10 s after the live job for state 1, a changed percentage sends another one at once and starts
  // the period anew. After 10 s more the first is 20 s old but the latest just 10 s, so nothing
  // goes out; at 16 s the periodic one follows.
  f.Clock.Advance(10s);
  b["boxsInfo"]["materialBoxs"][0]["materials"][1]["percent"] = 39;
  f.Msg(b);
  EXPECT_EQ(f.Sink.Lives.size(), 4u);
  f.Clock.Advance(10s);
  f.Msg({{"printJobTime", 1}});
  EXPECT_EQ(f.Sink.Lives.size(), 4u);
  f.Clock.Advance(6s);
  f.Msg({{"printJobTime", 2}});
  EXPECT_EQ(f.Sink.Lives.size(), 5u);
}

// ---- Records ------------------------------------------------------------------------------

TEST(CrealityRecords, StatusesOfJobAndSummary) {
  struct Case {
    Record State;
    std::string Job, Summary;
  };
  // The job record tells five statuses apart, while the summary shows paused and failed as idle.
  // Values are truncated first, so 5.5 is state 5. Unknown numbers and values of another kind are
  // idle in both.
  const std::vector<Case> cases = {
      {1, "printing", "printing"}, {"2", "finished", "finished"}, {3, "paused", "idle"}, {5.5, "paused", "idle"},
      {4, "failed", "idle"},       {0, "idle", "idle"},           {6, "idle", "idle"},  {"x", "idle", "idle"},
      {Record::array(), "idle", "idle"},
  };
  for (auto& c : cases) {
    Fixture f;
    f.Msg({{"state", c.State}, {"printLeftTime", 119}, {"printProgress", 40}});
    EXPECT_EQ(f.Job()["status"], c.Job) << c.State.dump();
    EXPECT_EQ(f.Job()["remainingMinutes"], 1) << c.State.dump();
    // The connection outranks the printer's state: without a session the summary says offline
    // whatever was last received. The job record does not depend on it.
    EXPECT_EQ(f.M->Summary()["status"], "offline") << c.State.dump();
    f.M->SetConnectedForTest(true);
    Record s = f.M->Summary();
    EXPECT_EQ(s["status"], c.Summary) << c.State.dump();
    EXPECT_EQ(s["remainingMinutes"], c.Summary == "printing" ? 1 : 0) << c.State.dump();
    EXPECT_EQ(s["progress"], 40.0) << c.State.dump();
  }
}

TEST(CrealityRecords, SummaryBeforeAnyMessageAndWhilePrinting) {
  Fixture f;
  EXPECT_EQ(f.M->Summary(), (Record{{"name", "K2"},
                                     {"kind", "Creality"},
                                     {"ip", "192.0.2.7"},
                                     {"status", "offline"},
                                     {"progress", 0.0},
                                     {"file", ""},
                                     {"grams", 0.0},
                                     {"colors", Record::array()},
                                     {"filaments", Record::array()},
                                     {"remainingMinutes", 0},
                                     {"lastSeen", 0}}));
  f.M->SetConnectedForTest(true);
  f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 1000}, {"printLeftTime", "1500"}});
  Record s = f.M->Summary();
  EXPECT_EQ(s["file"], "cube.gcode");
  EXPECT_EQ(s["grams"], 3.0);
  EXPECT_EQ(s["filaments"], Record::array({{{"colorHex", ""}, {"material", ""}, {"grams", 3.0}}}));
  EXPECT_EQ(s["remainingMinutes"], 25);
  EXPECT_EQ(s["lastSeen"], 1'700'000'000);

  // With slots: the colours of loaded slots in id order, the grams split by slot.
  f.Msg(boxs({box(1, {"#0FF0000", "", "#0AABBCC", ""}, 2), {{"id", 0}, {"type", 1}, {"materials", Record::array({{{"id", 0}, {"color", "#0000000"}, {"type", "PLA"}, {"state", 0}}})}},
              box(3, {"#0010203"})}));
  f.Msg({{"usedMaterialLength", 2000}});
  s = f.M->Summary();
  EXPECT_EQ(s["colors"], Record::array({"#FF0000", "#AABBCC", "#010203"}));
  EXPECT_EQ(s["grams"], 6.0);
  // The entries are the job record's, to two decimals.
  EXPECT_EQ(s["filaments"], Record::array({{{"index", 1}, {"material", "PLA"}, {"colorHex", "#AABBCC"}, {"grams", 5.97}, {"slot", "2"}}}));
}

TEST(CrealityRecords, HugeAndOddNumbersStayDefined) {
  Fixture f;
  f.M->SetConnectedForTest(true);
  // Values far outside the range of a 64-bit integer, where a plain cast from double is undefined.
  // Infinite and not-a-number texts are included because a text parser may accept them.
  f.Msg({{"state", 1e300}, {"printLeftTime", 1e300}, {"printJobTime", "-inf"}, {"printProgress", "NaN"},
         {"usedMaterialLength", 1e308}, {"err", {{"errcode", "inf"}}}, {"materialStatus", -1e300}});
  f.Msg({{"state", "1"}, {"printLeftTime", -1e300}, {"printJobTime", 9.3e18}, {"err", {{"errcode", 1e30}}}});
  Record j = f.Job();
  // 9.3e18 is more than a 64-bit integer can hold and is held at 2^53, up to which a double
  // represents each integer exactly. The minutes left are held at the negative end first and
  // divided by 60 after that.
  EXPECT_EQ(j["printSeconds"], int64_t(1) << 53);
  EXPECT_EQ(j["remainingMinutes"], -(int64_t(1) << 53) / 60);
  EXPECT_EQ(j["progress"], 0.0);
  Record s = f.M->Summary();
  EXPECT_EQ(s["progress"], 0.0);
  EXPECT_TRUE(std::isfinite(s["grams"].get<double>()));
  EXPECT_EQ(f.Sink.Types(), std::vector<std::string>{"print_error"});
  EXPECT_EQ(f.Sink.Events[0].Body, "Hata kodu 9007199254740992");
}

TEST(CrealityCommands, ErrorsWithoutSession) {
  Fixture f;
  for (const char* a : {"pause", "resume", "stop"}) EXPECT_EQ(f.M->Command(a).error().Message, "yazıcıya bağlı değil") << a;
  // An unknown command is reported as unknown although there is no session either, so the name is
  // checked before the connection. Names are compared with their letter case, which makes "Pause"
  // unknown too.
  EXPECT_EQ(f.M->Command("home").error().Message, "bilinmeyen komut: home");
  EXPECT_EQ(f.M->Command("Pause").error().Message, "bilinmeyen komut: Pause");
#ifdef _WIN32
  // The Windows edition has no video path at all: it says so, session or not.
  EXPECT_EQ(f.M->VideoKeyframe().error().Message, "bu sürüm kamera videosu göstermiyor");
#else
  EXPECT_EQ(f.M->Snapshot().error().Message, f.M->VideoKeyframe().error().Message);
#endif
  EXPECT_FALSE(f.M->PreferVideo());
}

// ---- A whole job as a filament-system printer reports it ----------------------------------

TEST(CrealityJobs, NoSlotSelectedDuringTheWholeJobEndsWithOneMainEntry) {
  // A K2 whose filament system marks no slot as selected while it prints, as captured.
  Fixture f;
  Record k2 = boxs({box(1, {"#0FF0000", "#000FF00", "#00000FF", "#0FFFFFF"})});
  f.Msg({{"state", 0}, {"printFileName", ""}, {"usedMaterialLength", 0}});
  f.Msg(k2);
  f.Msg({{"params", {{"state", 1}, {"printFileName", kFile}, {"printProgress", 0}, {"usedMaterialLength", 0}}}});
  // Lengths arrive as text with six decimals, as a printer may send them, each followed by the
  // same box report. With no slot in use the length moves on and nothing is booked; the 2000 mm
  // end as 5.97 g in one entry.
  for (int mm : {250, 700, 1300, 2000}) {
    f.Msg({{"printJobTime", mm}, {"usedMaterialLength", std::to_string(mm) + ".000000"}, {"printProgress", mm / 20}});
    f.Msg(k2);
  }
  f.Msg({{"state", 2}, {"printProgress", 100}});
  ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"});
  const Record& job = *f.Sink.Events[0].Job;
  EXPECT_EQ(job["usedGrams"], 5.97);
  EXPECT_EQ(job["filaments"], Record::array({{{"index", 1}, {"grams", 5.97}, {"slot", "main"}}}));
  EXPECT_EQ(f.Sink.Events[0].Body, "cube.gcode · 6 g");
  EXPECT_TRUE(CrealityTestPeer::SlotMM(*f.M).empty());
}

TEST(CrealityJobs, MultiMaterialEstimateWhenTheUsedLengthIsUnknown) {
  Fixture f;
  f.Msg({{"retGcodeFileInfo2", Record::array({{{"name", "cube.gcode"}, {"filamentWeight", "29.15, 40.63, 80.31, 57.78"}},
                                              {{"name", "bad.gcode"}, {"filamentWeight", "29.15, , x"}}})}});
  f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 0}});
  f.Msg({{"state", 2}});
  f.Msg({{"state", 1}, {"printFileName", "/x/bad.gcode"}});
  f.Msg({{"state", 2}});
  f.WaitOutFinish();
  ASSERT_EQ(f.Sink.Events.size(), 2u);
  EXPECT_EQ(f.Sink.Events[0].Body, "cube.gcode · 208 g");
  EXPECT_NEAR((*f.Sink.Events[0].Job)["estimatedGrams"].get<double>(), 207.87, 1e-9);
  EXPECT_EQ((*f.Sink.Events[0].Job)["filaments"], Record::array());
  EXPECT_EQ(f.Sink.Events[1].Body, "bad.gcode");
  EXPECT_EQ((*f.Sink.Events[1].Job)["estimatedGrams"], 0.0);
}

// ---- A K2 as captured: no slot marked in use, the file list's weights and match ---------------

namespace {

// The four slots of box 1 hold, in slot order, the colours the crossing match below feeds to the
// file's filaments B, D, C and A.
const std::vector<std::string> kK2Colors = {"#072A530", "#0FFF014", "#09EA7AE", "#0FFFFFF"};

// The box information of the captured K2: nothing selected; "colorMatch" names slots ("T1A"...)
// with "enable" 0 while a job runs, every slot with enable 1 otherwise.
Record k2Boxes(const std::vector<std::string>& colorMatch, int enable) {
  Record b = boxs({box(1, kK2Colors)});
  Record cm = Record::array();
  // "T1C" is box 1, third slot: the digit gives boxId 1 and 'C' - 'A' gives materialId 2, which is
  // slot id "2" in the table. One digit is read, so this helper is good for boxes 1 to 9.
  for (const auto& id : colorMatch) cm.push_back({{"id", id}, {"boxId", id[1] - '0'}, {"materialId", id[2] - 'A'}});
  b["boxsInfo"]["colorMatch"] = cm;
  b["boxsInfo"]["enable"] = enable;
  b["boxsInfo"]["same_material"] = Record::parse(R"([["000001", "072a530", [{"boxId": 1, "materialId": 0}], "PLA"]])");
  return b;
}

// A file-list entry as the K2 sends it.
const Record kFourColours = {{"path", kFile},
                             {"name", "cube"},
                             {"filamentWeight", "29.15, 40.63, 80.31, 57.78"},
                             {"materialUsed", "9694.88,13512.64,26711.89,19217.47"},
                             {"materialColors", "#FFFFFF;#72A530;#9EA7AE;#FFF014"},
                             {"material", "PLA;PLA;PLA;PETG"},
                             {"match", "T1A=T1D T1B=T1A T1C=T1C T1D=T1B "},
                             {"materialIds", ";;;"}};
const std::vector<std::string> kAllSlots = {"T1A", "T1B", "T1C", "T1D"};

// A printer record whose 40 m of filament weigh exactly 100 g.
PrinterInfo k2Printer() {
  PrinterInfo p = printer();
  // Makes 40'000 mm weigh 100 g, so the expected grams in the cases below can be read as
  // percentages.
  p.Density = 100 / gramsOf(40'000) * 1.24;
  return p;
}

// One job from idle to `end` as the captured K2 reports it: the file list, then the state with
// the used length growing to `mm` (0: never reported), the box information while printing.
void k2Job(Fixture& f, const std::optional<Record>& file, const std::vector<std::string>& colorMatch, double mm,
           int end = 2) {
  f.Msg({{"state", 0}, {"printFileName", ""}, {"usedMaterialLength", 0}, {"printProgress", 0}});
  f.Msg(k2Boxes(kAllSlots, 1));
  if (file) f.Msg({{"retGcodeFileInfo2", Record::array({*file, {{"path", "/other.gcode"}, {"filamentWeight", "5"}}})}});
  f.Msg({{"params", {{"state", 1}, {"printFileName", kFile}, {"printProgress", 0}, {"usedMaterialLength", 0}}}});
  for (int step = 1; step <= 4; ++step) {
    f.Msg({{"usedMaterialLength", mm * step / 4}, {"printProgress", 10 * step}, {"printJobTime", 300 * step}});
    f.Msg(k2Boxes(colorMatch, 0));
    // The idle listing (enable 1) says nothing about the job.
    f.Msg(k2Boxes(kAllSlots, 1));
  }
  f.Msg({{"state", end}, {"printProgress", end == 2 ? 100 : 0}});
  if (end == 2 && mm <= 0) f.WaitOutFinish();
}

struct Share {
  std::string Slot;
  double Grams;
  std::string Color, Material;
};

void expectShares(const Record& filaments, const std::vector<Share>& want, const std::string& what) {
  ASSERT_TRUE(filaments.is_array()) << what;
  // The size is checked first because the loop indexes `filaments` by the wanted entries. ASSERT
  // ends this helper but not the test that called it, so a failure here leaves the later checks of
  // the caller running.
  ASSERT_EQ(filaments.size(), want.size()) << what << ": " << filaments.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    const Record& e = filaments[i];
    EXPECT_EQ(e["index"], int64_t(i) + 1) << what;
    EXPECT_EQ(e["slot"], want[i].Slot) << what << ": " << e.dump();
    // Grams in the record have two decimals, which can put them 0.005 away from the exact share.
    // The bound sits just above that.
    EXPECT_NEAR(e["grams"].get<double>(), want[i].Grams, 0.0051) << what << ": " << e.dump();
    EXPECT_EQ(e["colorHex"], want[i].Color) << what << ": " << e.dump();
    EXPECT_EQ(e["material"], want[i].Material) << what << ": " << e.dump();
  }
}

}  // namespace

TEST(CrealityK2, GramsSplitOverTheMatchedSlots) {
  const double sum4 = 29.15 + 40.63 + 80.31 + 57.78;
  auto part = [](double w, double sum) { return 100 * w / sum; };
  struct Case {
    const char* Name;
    std::optional<Record> File;
    std::vector<std::string> ColorMatch;  // while printing
    std::vector<Share> Want;              // empty: one "main" entry
  };
  // The grams of a slot are the total times that filament's weight over the sum of weights. In the
  // first row filament B goes to slot A: 40.63 / 207.87 of 100 g is 19.55 g for id "0". Colour and
  // material come from the slot table where it has the slot, so slot 1 says PLA although the file
  // says PETG there.
  const std::vector<Case> cases = {
      {"four colours, crossing match: slots follow the match, grams the weights",
       kFourColours,
       {"T1D", "T1A", "T1C", "T1B"},
       {{"0", part(40.63, sum4), "#72A530", "PLA"},
        {"1", part(57.78, sum4), "#FFF014", "PLA"},
        {"2", part(80.31, sum4), "#9EA7AE", "PLA"},
        {"3", part(29.15, sum4), "#FFFFFF", "PLA"}}},
      {"single colour matched to slot B",
       Record{{"path", kFile}, {"filamentWeight", "18.44"}, {"match", "T1A=T1B "}, {"materialIds", ""}},
       {"T1B"},
       {{"1", 100, "#FFF014", "PLA"}}},
      {"no match: the colorMatch seen while printing, in the file's order",
       Record{{"path", kFile}, {"filamentWeight", "10, 30"}},
       {"T1C", "T1A"},
       {{"0", 75, "#72A530", "PLA"}, {"2", 25, "#9EA7AE", "PLA"}}},
      {"colorMatch of the filaments the file uses",
       Record{{"path", kFile}, {"filamentWeight", "10, 0, 30"}},
       {"T1C", "T1A"},
       {{"0", 75, "#72A530", "PLA"}, {"2", 25, "#9EA7AE", "PLA"}}},
      {"colorMatch of one slot without any file", std::nullopt, {"T1D"}, {{"3", 100, "#FFFFFF", "PLA"}}},
      {"lengths when the weights are missing",
       Record{{"path", kFile}, {"materialUsed", "1000,3000"}, {"match", "T1A=T1B T1B=T1A"}},
       {},
       {{"0", 75, "#72A530", "PLA"}, {"1", 25, "#FFF014", "PLA"}}},
      {"a slot the table does not hold: the file's colour and material",
       Record{{"path", kFile},
              {"filamentWeight", "10,30"},
              {"materialColors", "#ffffff;#000000"},
              {"material", "PLA;TPU"},
              {"match", "T1A=T1C T1B=T2A"}},
       {},
       {{"2", 25, "#9EA7AE", "PLA"}, {"4", 75, "#000000", "TPU"}}},
      {"one weight for two matched filaments: no split",
       Record{{"path", kFile}, {"filamentWeight", "18.44"}, {"match", "T1A=T1A T1B=T1B"}},
       {},
       {}},
      {"several slots and no file: no split", std::nullopt, {"T1A", "T1B"}, {}},
      {"nothing said of the slots", Record{{"path", kFile}, {"filamentWeight", "10,30"}}, {}, {}},
  };
  // An empty `Want` stands for a split that cannot be told. The job then falls back to a single
  // "main" entry with all the grams, so the total is right even where the slots are unknown.
  for (const auto& c : cases) {
    Fixture f(k2Printer());
    k2Job(f, c.File, c.ColorMatch, 40'000);
    ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"}) << c.Name;
    const Record& job = *f.Sink.Events[0].Job;
    EXPECT_EQ(job["usedGrams"], 100.0) << c.Name;
    EXPECT_EQ(f.Sink.Events[0].Body, "cube.gcode · 100 g") << c.Name;
    if (c.Want.empty()) {
      EXPECT_EQ(job["filaments"], Record::array({{{"index", 1}, {"grams", 100.0}, {"slot", "main"}}})) << c.Name;
    } else {
      expectShares(job["filaments"], c.Want, c.Name);
      // The finish's live job and the card say the same.
      expectShares(f.Sink.Lives.back().Job["filaments"], c.Want, c.Name);
      f.M->SetConnectedForTest(true);
      expectShares(f.M->Summary()["filaments"], c.Want, c.Name);
    }
  }
}

TEST(CrealityK2, SlotsMarkedInUseStillWin) {
  // A printer that marks slots in use (as the simulator does) keeps its booking, match or not.
  PrinterInfo p = printer();
  p.Density = 30 / gramsOf(1500) * 1.24;
  Fixture f(p);
  f.Msg({{"retGcodeFileInfo2", Record::array({kFourColours})}});
  f.Msg({{"state", 0}});
  f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 0}});
  f.Msg(boxs({box(1, kK2Colors, 0)}));
  f.Msg({{"usedMaterialLength", 1000}});
  f.Msg(boxs({box(1, kK2Colors, 1)}));
  f.Msg({{"usedMaterialLength", 1500}});
  f.Msg({{"state", 2}});
  ASSERT_EQ(f.Sink.Events.size(), 1u);
  expectShares((*f.Sink.Events[0].Job)["filaments"], {{"0", 20, "#72A530", "PLA"}, {"1", 10, "#FFF014", "PLA"}},
               "booked");
}

TEST(CrealityK2, StoppedJobTakesTheEstimateUpToItsLastProgress) {
  const double sum4 = 29.15 + 40.63 + 80.31 + 57.78;
  // Nothing measured: no used length, no history. Stopped at 40 %: 40 % of the file's weights.
  Fixture f(k2Printer());
  f.Msg({{"state", 0}, {"printFileName", ""}});
  f.Msg(k2Boxes(kAllSlots, 1));
  f.Msg({{"retGcodeFileInfo2", Record::array({kFourColours})}});
  f.Msg({{"state", 1}, {"printFileName", kFile}, {"printProgress", 0}});
  f.Msg({{"printProgress", 25}});
  f.Msg({{"printProgress", "40"}});
  // State and progress change in one message, so at the moment the job is seen to stop its
  // progress already reads 0. The share has to come from the 40 seen before, or the stopped job
  // would show no filament at all.
  f.Msg({{"state", 4}, {"printProgress", 0}});  // the printer's stop clears the progress
  EXPECT_TRUE(f.Sink.Events.empty());
  const Record& live = f.Sink.Lives.back().Job;
  EXPECT_EQ(live["status"], "failed");
  EXPECT_EQ(live["estimatedGrams"], sum4);
  // 40 % of 207.87 g is 83.148 g, rounded to 83.15 before it is split. Slot 0 then gets 40.63 /
  // 207.87 of it, about 16.25 g. Four entries rounded one by one need not add up to the total
  // exactly, hence the wider bound on the sum below.
  const double stopped = std::trunc(sum4 * 0.4 * 100 + 0.5) / 100;
  expectShares(live["filaments"],
               {{"0", 40.63 / sum4 * stopped, "#72A530", "PLA"},
                {"1", 57.78 / sum4 * stopped, "#FFF014", "PLA"},
                {"2", 80.31 / sum4 * stopped, "#9EA7AE", "PLA"},
                {"3", 29.15 / sum4 * stopped, "#FFFFFF", "PLA"}},
               "stopped");
  double total = 0;
  for (const auto& e : live["filaments"]) total += e["grams"].get<double>();
  EXPECT_NEAR(total, sum4 * 0.4, 0.02);

  // A finished job with nothing measured takes the whole estimate.
  Fixture g(k2Printer());
  k2Job(g, kFourColours, {}, 0);
  ASSERT_EQ(g.Sink.Types(), std::vector<std::string>{"print_finished"});
  EXPECT_EQ(g.Sink.Events[0].Body, "cube.gcode · 208 g");
  double whole = 0;
  for (const auto& e : (*g.Sink.Events[0].Job)["filaments"]) whole += e["grams"].get<double>();
  EXPECT_NEAR(whole, sum4, 0.02);
}

TEST(CrealityK2, ResumingAPausedJobKeepsItsBooking) {
  for (int paused : {3, 5}) {
    Fixture f;
    f.Msg({{"state", 0}});
    f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"}, 0)}));
    f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 0}});
    f.Msg({{"usedMaterialLength", 1000}});
    f.Msg({{"state", paused}});
    f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"}, 1)}));
    // The slot was changed during the pause, so the 500 mm after it belong to slot 1 while the
    // first 1000 stay with slot 0. Treating the step from paused to printing as a new job would
    // drop the first share and book all 1500 to slot 1.
    f.Msg({{"state", 1}, {"usedMaterialLength", 1500}});
    EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M), (std::map<std::string, double>{{"0", 1000}, {"1", 500}})) << paused;
    // Another file while printing is another job.
    f.Msg({{"printFileName", "/usr/data/printer_data/gcodes/next.gcode"}, {"usedMaterialLength", 1600}});
    // The new file name arrives with the state still printing, and that alone starts a new split.
    // The 1600 mm are booked whole to slot 1, the slot in use.
    EXPECT_EQ(CrealityTestPeer::SlotMM(*f.M), (std::map<std::string, double>{{"1", 1600}})) << paused;
  }
  // The slots a job's colorMatch named do not carry over into the next job.
  Fixture g;
  g.Msg({{"state", 0}});
  g.Msg({{"state", 1}, {"printFileName", kFile}});
  g.Msg(k2Boxes({"T1C"}, 0));
  g.Msg({{"state", 5}});
  g.Msg({{"state", 1}});
  EXPECT_EQ(CrealityTestPeer::JobColorMatch(*g.M), std::vector<std::string>{"2"});
  g.Msg({{"state", 2}});
  // From finished to printing is a new job, unlike from paused to printing above. The slot list is
  // emptied here, and so must be the memory of the last box text, or the identical report that
  // follows would be skipped as a repeat.
  g.Msg({{"state", 1}});
  EXPECT_TRUE(CrealityTestPeer::JobColorMatch(*g.M).empty());
  // ... and the same box text, sent again for the new job, is read again.
  g.Msg(k2Boxes({"T1C"}, 0));
  EXPECT_EQ(CrealityTestPeer::JobColorMatch(*g.M), std::vector<std::string>{"2"});
}

TEST(CrealityK2, NameThatIsNotUtf8StillGivesTheFinish) {
  Fixture f;
  const std::string name = "/usr/data/printer_data/gcodes/kap\xFD-k\xFC\xE7\xFCk.gcode";  // ISO 8859-9
  f.Text(R"({"state":0})");
  // The raw bytes go in through Text. Each byte that is not valid UTF-8 is replaced by U+FFFD
  // before the text is parsed, so one Turkish letter becomes one replacement character and the
  // rest of the message survives.
  f.Text(R"({"state":1,"printFileName":")" + name + R"(","usedMaterialLength":1000,"printJobTime":1272})");
  f.Text(R"({"params":{"state":2,"printFileName":")" + name + R"("}})");
  ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"});
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(f.Sink.Events[0].Body, "kap" + r + "-k" + r + r + r + "k.gcode · 3 g");
  EXPECT_EQ(f.Sink.Events[0].DedupKey,
            std::string(kKey) + "|finish|/usr/data/printer_data/gcodes/kap" + r + "-k" + r + r + r + "k.gcode|21");
  // The same in the history and the file list: kept under the replaced name.
  f.Text(R"({"historyList":[{"filename":")" + name + R"(","usagematerial":5}],"retGcodeFileInfo2":[{"path":")" + name +
         R"(","filamentWeight":"7"}]})");
  EXPECT_EQ(CrealityTestPeer::HistoryMM(*f.M).size(), 1u);
  // The entry has a path and no name. It is stored under the file name part of that path, with the
  // replacement done first, so a job with the same bytes in its name can find it.
  EXPECT_EQ(CrealityTestPeer::EstimateG(*f.M).count("kap" + r + "-k" + r + r + r + "k.gcode"), 1u);
}

// ---- Bounds of what one printer can make the monitor keep or raise ----------------------------

TEST(CrealityBounds, OneBoxMessageRaisesAtMostOneEventPerRealSlot) {
  Fixture f;
  auto many = [](const std::string& color) {
    Record mats = Record::array();
    for (int i = 0; i < 8000; ++i) {
      mats.push_back({{"id", i}, {"color", color}, {"type", "PLA"}, {"state", 1}, {"percent", 100}, {"selected", 0}});
    }
    return Record{{"boxsInfo", {{"materialBoxs", Record::array({{{"id", 1}, {"type", 0}, {"materials", mats}}})}}}};
  };
  // The first table is the baseline and raises nothing. The second changes the colour of all 8000
  // reported slots, and the number of events must stay at the limit of the table and not follow
  // the size of the message.
  f.Msg(many("#0FF0000"));
  f.Msg(many("#000FF00"));
  EXPECT_EQ(f.Sink.Events.size(), kMaxCfsSlots);
  f.M->SetConnectedForTest(true);
  EXPECT_EQ(f.M->Summary()["colors"].size(), kMaxCfsSlots);
  // A full printer's four boxes and the external holder all fit.
  std::vector<Record> four;
  for (int id = 1; id <= 4; ++id) four.push_back(box(id, {"#0FF0000", "#0FF0000", "#0FF0000", "#0FF0000"}));
  four.push_back({{"id", 0},
                  {"type", 1},
                  {"materials", Record::array({{{"id", 0}, {"color", "#0112233"}, {"type", "PETG"}, {"state", 1}}})}});
  // Four boxes of four slots and one external holder make 17, so the limit has to be at least that
  // large.
  EXPECT_EQ(parseCFS({{"materialBoxs", four}}).size(), 17u);
}

TEST(CrealityBounds, FileNamesAreBoundedByBytes) {
  Fixture f;
  // Names longer than any path: not kept, in either list.
  const std::string huge(1 << 20, 'x');
  {
    Record hist = Record::array(), files = Record::array();
    for (int i = 0; i < 3; ++i) {
      hist.push_back({{"filename", "/" + huge + std::to_string(i)}, {"usagematerial", 5}});
      files.push_back({{"name", huge + std::to_string(i)}, {"filamentWeight", "1"}});
    }
    // Each name is longer than 1 MiB, so one alone would fill the byte bound. They must be refused
    // outright; making room for them would push out every useful entry.
    f.Msg({{"historyList", hist}, {"retGcodeFileInfo2", files}});
  }
  EXPECT_TRUE(CrealityTestPeer::HistoryMM(*f.M).empty());
  EXPECT_TRUE(CrealityTestPeer::Files(*f.M).empty());

  // Names as long as a path can be: as many as the byte bound holds, the newest kept.
  const size_t kNames = 600;
  // The index makes each name unique, and each is about 4010 bytes long. 600 of them come to some
  // 2.4 MB, more than twice the 1 MiB checked below, so roughly 260 can stay.
  auto nameOf = [](size_t i) { return "/" + std::string(4000, char('a' + i % 26)) + std::to_string(i) + ".gcode"; };
  // Sent in portions of 50 so that entries have to be dropped across messages, not just within
  // one. Both lists get the same names at the same time, so one loop below can check them against
  // the same indexes.
  for (size_t first = 0; first < kNames; first += 50) {
    Record hist = Record::array(), files = Record::array();
    for (size_t i = first; i < first + 50; ++i) {
      hist.push_back({{"filename", nameOf(i)}, {"usagematerial", 5}});
      files.push_back({{"path", nameOf(i)}, {"filamentWeight", "1, 2"}, {"match", "T1A=T1A T1B=T1B"}});
    }
    f.Msg({{"historyList", hist}, {"retGcodeFileInfo2", files}});
  }
  std::vector<std::string> history;
  for (auto& [n, mm] : CrealityTestPeer::HistoryMM(*f.M)) history.push_back(n);
  // The history keeps paths, the file list file names.
  for (const auto& [what, names, keyOf] :
       {std::tuple{"history", history, std::function<std::string(size_t)>(nameOf)},
        std::tuple{"file list", CrealityTestPeer::Files(*f.M),
                   std::function<std::string(size_t)>([&](size_t i) { return std::string(baseName(nameOf(i))); })}}) {
    size_t bytes = 0;
    for (auto& n : names) bytes += n.size();
    // Counts the name bytes alone, from the outside. The monitor's own byte counts are checked
    // separately after the loop, against its limit.
    EXPECT_LE(bytes, size_t(1) << 20) << what;
    EXPECT_GT(names.size(), 100u) << what;
    EXPECT_LT(names.size(), kNames) << what;
    // Looks the name up by value, since the history came through a sorted map and has lost its
    // order of arrival. Finding the last name and missing the first shows which end was dropped.
    auto has = [&](size_t i) { return std::find(names.begin(), names.end(), keyOf(i)) != names.end(); };
    EXPECT_TRUE(has(kNames - 1)) << what << ": the newest name is kept";
    EXPECT_FALSE(has(0)) << what << ": the oldest went first";
  }
  EXPECT_LE(CrealityTestPeer::HistoryBytes(*f.M), CrealityMonitor::kMaxTableBytes);
  EXPECT_LE(CrealityTestPeer::FileBytes(*f.M), CrealityMonitor::kMaxTableBytes);
}

// ---- Time ---------------------------------------------------------------------------------

TEST(CrealityLive, PeriodRunsOnTheMonotonicClock) {
  Fixture f;
  f.Msg({{"state", 0}});
  f.Msg({{"state", 1}, {"printFileName", kFile}});
  ASSERT_EQ(f.Sink.Lives.size(), 1u);
  // The system clock is set back ten minutes: a minute later the live job still goes out.
  f.Clock.Set(kT0 - 10min);
  // Set moves the wall clock alone, while Advance moves time for both clocks. If the period were
  // measured on the wall clock, the time since the last live job would now read about minus nine
  // minutes and nothing would be sent.
  f.Clock.Advance(61s);
  f.Msg({{"printJobTime", 1}});
  EXPECT_EQ(f.Sink.Lives.size(), 2u);
  // Set an hour forward: no live job before its minute has passed.
  f.Clock.Set(kT0 + 1h);
  f.Msg({{"printJobTime", 2}});
  EXPECT_EQ(f.Sink.Lives.size(), 2u);
  f.Clock.Advance(30s);
  f.Msg({{"printJobTime", 3}});
  EXPECT_EQ(f.Sink.Lives.size(), 2u);
  // 30 + 31 = 61 s have passed since the last live job, more than its minute, and the jump of the
  // wall clock by over an hour has not counted toward it.
  f.Clock.Advance(31s);
  f.Msg({{"printJobTime", 4}});
  EXPECT_EQ(f.Sink.Lives.size(), 3u);
  // Times shown stay on the wall clock.
  EXPECT_EQ(f.M->Summary()["lastSeen"], unixSeconds(kT0 + 1h + 61s));
}

// ---- Runs: which millimetres, which history entry, which finish ------------------------------

namespace {

const double kSum4 = 29.15 + 40.63 + 80.31 + 57.78;
double part(double w) { return 100 * w / kSum4; }
// kFourColours split by its crossing match over the four slots of box 1.
const std::vector<Share> kByMatch = {{"0", part(40.63), "#72A530", "PLA"},
                                     {"1", part(57.78), "#FFF014", "PLA"},
                                     {"2", part(80.31), "#9EA7AE", "PLA"},
                                     {"3", part(29.15), "#FFFFFF", "PLA"}};

std::vector<std::string> keysOf(RecordingSink& sink) {
  std::vector<std::string> out;
  for (auto& e : sink.Snapshot()) out.push_back(e.DedupKey);
  return out;
}

}  // namespace

// A slot loaded from the printer's screen while idle stays "selected"; the captured K2 then marks
// nothing while it prints. Only a slot marked in use while the job prints has its millimetres
// counted; otherwise the file's match splits the job.
TEST(CrealityRuns, OnlySlotsMarkedWhileTheJobPrintsAreBooked) {
  struct Case {
    const char* Name;
    int IdleSelected, PrintingSelected;  // -1: none
    std::vector<Share> Want;
  };
  const std::vector<Case> cases = {
      {"selected while idle only", 2, -1, kByMatch},
      {"nothing selected at all", -1, -1, kByMatch},
      {"selected while idle and still while printing", 2, 2, {{"2", 100, "#9EA7AE", "PLA"}}},
      {"another slot marked while printing", 2, 0, {{"0", 100, "#72A530", "PLA"}}},
  };
  for (const auto& c : cases) {
    Fixture f(k2Printer());
    f.Msg({{"retGcodeFileInfo2", Record::array({kFourColours})}});
    f.Msg({{"state", 0}, {"printFileName", ""}, {"usedMaterialLength", 0}});
    f.Msg(boxs({box(1, kK2Colors, c.IdleSelected)}));
    f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 0}});
    for (int step = 1; step <= 4; ++step) {
      f.Msg({{"usedMaterialLength", 10'000 * step}, {"printProgress", 25 * step}});
      f.Msg(boxs({box(1, kK2Colors, c.PrintingSelected)}));
    }
    f.Msg({{"state", 2}});
    ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"}) << c.Name;
    EXPECT_EQ(f.Sink.Events[0].Body, "cube.gcode · 100 g") << c.Name;
    expectShares((*f.Sink.Events[0].Job)["filaments"], c.Want, c.Name);
  }
}

// The same file printed twice: the first run stopped at 30 % with 12,000.5 mm in the history;
// the second runs to the end and reports no length. Its finish takes its own run's history entry
// (asked for at the finish), never the first run's; without one, after the wait, the estimate.
TEST(CrealityRuns, AnEarlierRunsHistoryIsNotThisRuns) {
  struct Case {
    const char* Name;
    bool Named;        // the printer names the run ("printStartTime")
    bool EntryStarts;  // history entries carry "starttime"
    std::optional<double> OwnEntry;  // mm of the second run's entry, listed after its finish
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"named runs, the run's own entry comes", true, true, 40'000, "cube.gcode · 100 g"},
      {"named runs, no entry of its own: the estimate", true, true, std::nullopt, "cube.gcode · 208 g"},
      {"the hub saw the runs start, entries with a start", false, true, 40'000, "cube.gcode · 100 g"},
      {"the hub saw the runs start, no entry of its own", false, true, std::nullopt, "cube.gcode · 208 g"},
      {"entries without a start: the one that changed", false, false, 40'000, "cube.gcode · 100 g"},
      {"entries without a start, unchanged: the estimate", false, false, std::nullopt, "cube.gcode · 208 g"},
  };
  for (const auto& c : cases) {
    Fixture f(k2Printer());
    f.M->Start();
    const int64_t t1 = unixSeconds(kT0) - 2, t2 = unixSeconds(kT0 + 1h) - 3;
    auto entry = [&](double mm, int64_t start) {
      Record e = {{"filename", kFile}, {"usagematerial", mm}, {"printfinish", 0}};
      if (c.EntryStarts) e["starttime"] = start;
      return e;
    };
    auto run = [&](int64_t start) {
      Record r = {{"state", 1}, {"printFileName", kFile}, {"printProgress", 0}, {"usedMaterialLength", 0}};
      if (c.Named) r["printStartTime"] = start;
      return r;
    };
    f.Msg({{"retGcodeFileInfo2", Record::array({kFourColours})}});
    f.Msg({{"state", 0}, {"printFileName", ""}});
    f.Msg({{"historyList", Record::array()}});
    // The first run, stopped at 30 %.
    f.Msg(run(t1));
    f.Msg({{"printProgress", 30}});
    f.Msg({{"state", 4}});
    f.Msg({{"historyList", Record::array({entry(12'000.5, t1)})}});
    f.Msg({{"state", 0}});
    f.Clock.Advance(1h);
    // The second, to the end; the history read while it runs still holds the first run only.
    f.Msg(run(t2));
    f.Msg({{"printProgress", 60}});
    f.Msg({{"historyList", Record::array({entry(0, t2), entry(12'000.5, t1)})}});
    f.Msg({{"state", 2}, {"printProgress", 100}});
    EXPECT_TRUE(f.Sink.Events.empty()) << c.Name << ": " << (f.Sink.Events.empty() ? "" : f.Sink.Events[0].Body);
    EXPECT_GE(f.Link->Count(kAskHistory), 1) << c.Name;
    if (c.OwnEntry) {
      // (Listed after the older one: of two entries without a start the later counts.)
      f.Msg({{"historyList", Record::array({entry(12'000.5, t1), entry(*c.OwnEntry, t2)})}});
    } else {
      f.Msg({{"historyList", Record::array({entry(12'000.5, t1)})}});
      EXPECT_TRUE(f.Sink.Events.empty()) << c.Name;
      f.WaitOutFinish();
    }
    ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"}) << c.Name;
    EXPECT_EQ(f.Sink.Events[0].Body, c.Body) << c.Name;
    // The split follows the match either way, over what was used or estimated.
    const Record& fil = (*f.Sink.Events[0].Job)["filaments"];
    ASSERT_EQ(fil.size(), 4u) << c.Name;
    EXPECT_EQ(fil[0]["slot"], "0");
    // The last live job says the same as the event.
    EXPECT_EQ(f.Sink.Lives.back().Job["filaments"], fil) << c.Name;
  }
}

// The hub starts while a K2 prints: the box information, naming the job's slots, comes before
// the first state and then again unchanged for the rest of the job. The job is split by it.
TEST(CrealityRuns, AJobUnderWayWhenTheHubStartsKeepsItsColourMatch) {
  for (bool repeated : {true, false}) {
    Fixture f(k2Printer());
    const std::string boxText = k2Boxes({"T1C", "T1A"}, 0).dump();
    f.Text(boxText);
    f.Msg({{"retGcodeFileInfo2", Record::array({{{"path", kFile}, {"filamentWeight", "10, 30"}}})}});
    f.Msg({{"state", 1}, {"printFileName", kFile}, {"printProgress", 40}, {"usedMaterialLength", 20'000}});
    for (int mm : {25'000, 30'000, 40'000}) {
      if (repeated) f.Text(boxText);
      f.Msg({{"usedMaterialLength", mm}});
    }
    f.Msg({{"state", 2}, {"printProgress", 100}});
    ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"}) << repeated;
    expectShares((*f.Sink.Events[0].Job)["filaments"], {{"0", 75, "#72A530", "PLA"}, {"2", 25, "#9EA7AE", "PLA"}},
                 repeated ? "box text repeated" : "box text once");
  }
}

// A job under way (printing or paused) and next seen finished is a finish, whatever states were
// missed between: a paused printer is polled every 15 s, so a resume and the end can fall between
// two polls.
TEST(CrealityRuns, AFinishAfterMissedStates) {
  struct Case {
    const char* Name;
    std::vector<Record> Msgs;
    std::vector<std::string> Types;
  };
  const Record printing = {{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 100}};
  const std::vector<Case> cases = {
      {"printing, finished", {printing, {{"state", 2}}}, {"print_finished"}},
      {"paused (5), the resume missed, finished", {printing, {{"state", 5}}, {{"state", 2}}}, {"print_finished"}},
      {"paused (3), the resume missed, finished", {printing, {{"state", 3}}, {{"state", 2}}}, {"print_finished"}},
      {"paused, resumed, paused again, finished",
       {printing, {{"state", 5}}, {{"state", 1}}, {{"state", 3}}, {{"state", 2}}},
       {"print_finished"}},
      {"paused, stopped", {printing, {{"state", 5}}, {{"state", 4}}}, {}},
      {"paused, idle, then finished", {printing, {{"state", 5}}, {{"state", 0}}, {{"state", 2}}}, {}},
      {"finished, seen finished again", {printing, {{"state", 2}}, {{"state", 2}, {"printProgress", 100}}},
       {"print_finished"}},
      {"first seen finished", {{{"state", 2}, {"printFileName", kFile}, {"usedMaterialLength", 100}}}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& m : c.Msgs) f.Msg(m);
    EXPECT_EQ(f.Sink.Types(), c.Types) << c.Name;
  }
}

// The session drops while a job is paused; the printer resumes and finishes meanwhile. The first
// state of the next session shows it finished: with the same file and job start it is the finish
// of the run under way.
TEST(CrealityRuns, AFinishSeenOnlyAfterAReconnect) {
  struct Case {
    const char* Name;
    Record Seen;  // the printer's whole state in the next session
    bool Finish;
  };
  const Record same = {{"state", 2}, {"printFileName", kFile}, {"printStartTime", 1'764'623'088}, {"printProgress", 100},
                       {"usedMaterialLength", 1000}};
  auto with = [&](const char* key, Record v) {
    Record r = same;
    if (v.is_null()) r.erase(key);
    else r[key] = std::move(v);
    return r;
  };
  const std::vector<Case> cases = {
      {"same file and start", same, true},
      {"same file, the start not reported", with("printStartTime", nullptr), true},
      {"another start", with("printStartTime", 1'764'629'999), false},
      {"another file", with("printFileName", "/usr/data/printer_data/gcodes/vase.gcode"), false},
      {"the file name now empty", with("printFileName", ""), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.M->Start();
    f.Msg({{"state", 1}, {"printFileName", kFile}, {"printStartTime", 1'764'623'088}, {"usedMaterialLength", 500}});
    f.Msg({{"state", 5}});
    f.Link->Reconnect();
    f.Msg(c.Seen);
    EXPECT_EQ(f.Sink.Types(), c.Finish ? std::vector<std::string>{"print_finished"} : std::vector<std::string>{})
        << c.Name;
    if (c.Finish) {
      EXPECT_EQ(f.Sink.Events[0].DedupKey, std::string(kKey) + "|finish|" + kFile + "|start:1764623088");
    }
  }
}

// The hub is stopped mid-job and started again after the printer finished. The run it saw under
// way is in the job memory: its finish is raised once, with the slots booked before the stop;
// a finished job the memory does not hold raises nothing.
TEST(CrealityRuns, AFinishWhileTheHubWasDownIsRaisedOnce) {
  struct Case {
    const char* Name;
    std::vector<Record> After;  // what the printer says once the hub is back
    std::vector<std::string> Types;
  };
  const Record finished = {{"state", 2}, {"printFileName", kFile}, {"printStartTime", 1'764'623'088},
                           {"printProgress", 100}, {"usedMaterialLength", 3000}, {"printJobTime", 1800}};
  auto with = [&](const char* key, Record v) {
    Record r = finished;
    r[key] = std::move(v);
    return r;
  };
  const std::vector<Case> cases = {
      {"finished", {finished}, {"print_finished"}},
      {"a message without the state first", {{{"printProgress", 100}}, finished}, {"print_finished"}},
      {"still printing, then finished",
       {{{"state", 1}, {"printFileName", kFile}, {"printStartTime", 1'764'623'088}, {"usedMaterialLength", 2500}}, finished},
       {"print_finished"}},
      {"another run of the file finished", {with("printStartTime", 1'764'629'999)}, {}},
      {"another file finished", {with("printFileName", "/usr/data/printer_data/gcodes/vase.gcode")}, {}},
      {"stopped", {with("state", 4)}, {}},
      {"idle", {with("state", 0)}, {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    CrealityOptions o;
    {
      JobMemory jobs(tmp / "jobs_under_way.json");
      o.Jobs = &jobs;
      Fixture f(printer(), o);
      f.Msg({{"state", 0}});
      f.Msg({{"state", 1}, {"printFileName", kFile}, {"printStartTime", 1'764'623'088}, {"usedMaterialLength", 0}});
      f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"}, 0)}));
      f.Msg({{"usedMaterialLength", 1000}});
      f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"}, 1)}));
      f.Msg({{"usedMaterialLength", 1500}, {"printProgress", 50}});
      EXPECT_TRUE(f.Sink.Events.empty());
    }
    JobMemory jobs(tmp / "jobs_under_way.json");
    ASSERT_TRUE(jobs.Get(kKey)) << c.Name;
    o.Jobs = &jobs;
    {
      Fixture f(printer(), o);
      f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"})}));
      for (const auto& m : c.After) f.Msg(m);
      ASSERT_EQ(f.Sink.Types(), c.Types) << c.Name;
      if (!c.Types.empty()) {
        const Event& e = f.Sink.Events[0];
        EXPECT_EQ(e.DedupKey, std::string(kKey) + "|finish|" + kFile + "|start:1764623088") << c.Name;
        EXPECT_EQ(e.Body, "cube.gcode · 9 g") << c.Name;
        // 1000 mm from slot 0 and 500 mm from slot 1 before the stop (what came after it is
        // booked nowhere: no slot is marked since): the slots split the 8.95 g 2 : 1.
        const Record& fil = (*e.Job)["filaments"];
        ASSERT_EQ(fil.size(), 2u) << c.Name << ": " << fil.dump();
        EXPECT_EQ(fil[0]["slot"], "0");
        EXPECT_NEAR(fil[0]["grams"].get<double>(), 8.95 * 2 / 3, 0.011) << c.Name;
        EXPECT_EQ(fil[1]["slot"], "1");
        EXPECT_NEAR(fil[1]["grams"].get<double>(), 8.95 / 3, 0.011) << c.Name;
      }
      // Raised or not, the run is done with.
      EXPECT_FALSE(jobs.Get(kKey)) << c.Name;
    }
    // Started once more: nothing is raised again.
    Fixture g(printer(), o);
    g.Msg(finished);
    EXPECT_TRUE(g.Sink.Events.empty()) << c.Name;
  }
}

// After a restart the file list has not come again yet: the match and weights the memory kept
// with the run split the finish.
TEST(CrealityRuns, TheRememberedFileSplitsAFinishSeenAfterARestart) {
  TempDir tmp;
  CrealityOptions o;
  {
    JobMemory jobs(tmp / "jobs_under_way.json");
    o.Jobs = &jobs;
    Fixture f(k2Printer(), o);
    f.Msg({{"retGcodeFileInfo2", Record::array({kFourColours})}});
    f.Msg({{"state", 0}, {"printFileName", ""}});
    f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 0}, {"printStartTime", 1'764'623'088}});
    f.Msg({{"usedMaterialLength", 10'000}});
  }
  JobMemory jobs(tmp / "jobs_under_way.json");
  o.Jobs = &jobs;
  Fixture f(k2Printer(), o);
  f.Msg({{"state", 2}, {"printFileName", kFile}, {"usedMaterialLength", 40'000}, {"printStartTime", 1'764'623'088}});
  ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"});
  // No slot table yet either: each slot takes the colour and material the file gives its filament.
  std::vector<Share> want = kByMatch;
  want[1].Material = "PETG";
  expectShares((*f.Sink.Events[0].Job)["filaments"], want, "remembered file");
}

// The external spool holder (box 0, type 1) is a slot of the match and of "colorMatch".
TEST(CrealityK2, TheExternalHolderIsASlot) {
  EXPECT_EQ(crealitySlotID("T0A"), "ext254");
  EXPECT_EQ(crealitySlotID("T1A"), "0");
  EXPECT_EQ(crealitySlotID("T0E"), std::nullopt);
  EXPECT_EQ(crealityMatch("T1A=T0A T1B=T1B"), (std::vector<FilamentSlot>{{0, "ext254"}, {1, "1"}}));
  EXPECT_EQ(crealityMatch("T0A=T1A"), std::vector<FilamentSlot>{});  // the file's side names no holder
  EXPECT_EQ(crealityColorMatch(Record::parse(R"([{"boxId":0,"materialId":0},{"id":"T0A"},{"boxId":1,"materialId":2}])")),
            (std::vector<std::string>{"ext254", "ext254", "2"}));

  const Record external = {{"id", 0}, {"type", 1},
                           {"materials", Record::array({{{"id", 0}, {"color", "#0112233"}, {"type", "PETG"}, {"state", 1}}})}};
  struct Case {
    const char* Name;
    Record File;
    std::vector<std::string> ColorMatch;
  };
  const std::vector<Case> cases = {
      {"by the file's match", {{"path", kFile}, {"filamentWeight", "10, 30"}, {"match", "T1A=T0A T1B=T1B"}}, {}},
      {"by colorMatch", {{"path", kFile}, {"filamentWeight", "10, 30"}}, {"T0A", "T1B"}},
  };
  for (const auto& c : cases) {
    Fixture f(k2Printer());
    f.Msg({{"retGcodeFileInfo2", Record::array({c.File})}});
    Record b = boxs({external, box(1, kK2Colors)});
    f.Msg({{"state", 0}, {"printFileName", ""}});
    f.Msg(b);
    f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 0}});
    if (!c.ColorMatch.empty()) {
      Record cm = Record::array();
      for (const auto& id : c.ColorMatch) cm.push_back({{"id", id}});
      b["boxsInfo"]["colorMatch"] = cm;
      b["boxsInfo"]["enable"] = 0;
      f.Msg(b);
    }
    f.Msg({{"usedMaterialLength", 40'000}});
    f.Msg({{"state", 2}});
    ASSERT_EQ(f.Sink.Types(), std::vector<std::string>{"print_finished"}) << c.Name;
    expectShares((*f.Sink.Events[0].Job)["filaments"], {{"1", 75, "#FFF014", "PLA"}, {"ext254", 25, "#112233", "PETG"}},
                 c.Name);
  }
}

// The card shows the job record's split: the same entries, whichever way they were found.
TEST(CrealityRecords, TheSummaryShowsTheJobRecordsSplit) {
  struct Case {
    const char* Name;
    std::function<void(Fixture&)> Run;
  };
  const std::vector<Case> cases = {
      {"slots booked: a third and two thirds of 2.98 g",
       [](Fixture& f) {
         f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 0}});
         f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"}, 0)}));
         f.Msg({{"usedMaterialLength", 1000.0 / 3}});
         f.Msg(boxs({box(1, {"#0FF0000", "#000FF00"}, 1)}));
         f.Msg({{"usedMaterialLength", 1000}});
       }},
      {"a finished K2 job without a length: the estimate by the match",
       [](Fixture& f) { k2Job(f, kFourColours, {}, 0); }},
      {"the file's match while printing", [](Fixture& f) {
         f.Msg({{"retGcodeFileInfo2", Record::array({kFourColours})}});
         f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 1234}});
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.Run(f);
    f.M->SetConnectedForTest(true);
    const Record job = f.Job();
    ASSERT_GT(job["filaments"].size(), 0u) << c.Name;
    ASSERT_NE(job["filaments"][0]["slot"], "main") << c.Name;
    EXPECT_EQ(f.M->Summary()["filaments"], job["filaments"]) << c.Name;
  }
  // Without slots the card's one entry carries the grams to one decimal.
  Fixture f;
  f.Msg({{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 990}});
  f.M->SetConnectedForTest(true);
  EXPECT_EQ(f.Job()["filaments"], Record::array({{{"index", 1}, {"grams", 2.95}, {"slot", "main"}}}));
  EXPECT_EQ(f.M->Summary()["filaments"], Record::array({{{"colorHex", ""}, {"material", ""}, {"grams", 3.0}}}));
}

// Where the printer names its runs, the finish key carries the name: two runs of one file never
// share a key (also within the same minutes of job time), and the same run seen again does.
TEST(CrealityEvents, FinishKeysNameTheRun) {
  struct Case {
    const char* Name;
    Record First, Second;  // what names each run
    int FirstSeconds, SecondSeconds;
    std::vector<std::string> Tails;
  };
  const std::vector<Case> cases = {
      {"job starts, the same minutes", {{"printStartTime", 1'764'623'088}}, {{"printStartTime", 1'764'630'000}}, 3000, 3020,
       {"start:1764623088", "start:1764630000"}},
      {"print ids", {{"printId", "a1b2"}}, {{"printId", 9001}}, 3000, 3000, {"id:a1b2", "id:9001"}},
      {"the same run reported finished twice", {{"printStartTime", 1'764'623'088}}, {{"printStartTime", 1'764'623'088}},
       3000, 3100, {"start:1764623088", "start:1764623088"}},
      {"no name: file and minutes", {}, {}, 3000, 3020, {"50", "50"}},
      {"no name: other minutes", {}, {}, 3000, 3100, {"50", "51"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& [name, seconds] : {std::pair{c.First, c.FirstSeconds}, std::pair{c.Second, c.SecondSeconds}}) {
      Record run = {{"state", 1}, {"printFileName", kFile}, {"usedMaterialLength", 100}, {"printJobTime", seconds}};
      if (name.is_object()) run.update(name);
      f.Msg(run);
      f.Msg({{"state", 2}});
    }
    const std::string k = std::string(kKey) + "|finish|" + kFile + "|";
    EXPECT_EQ(keysOf(f.Sink), (std::vector<std::string>{k + c.Tails[0], k + c.Tails[1]})) << c.Name;
  }
}

// A pause or stop whose write had gone out but not finished when the wait for it ended: the
// printer may well have done it, and its state says so.
TEST(CrealityCommands, AWriteStillGoingOutWhenTheWaitEnds) {
  struct Case {
    const char* Action;
    int Before;
    std::optional<int> Shown;  // the state the printer reports during the wait
    bool Ok;
  };
  const std::vector<Case> cases = {
      {"pause", 1, 5, true},   {"pause", 1, 3, true},          {"resume", 5, 1, true}, {"stop", 1, 4, true},
      {"pause", 1, std::nullopt, false}, {"stop", 5, 5, false},
  };
  for (const auto& c : cases) {
    CrealityOptions o;
    o.CommandConfirm = 400ms;
    Fixture f(printer(), o);
    f.M->Start();
    f.Msg({{"state", c.Before}, {"printFileName", kFile}});
    f.Link->Answer = fail("yazıcıya yazılamadı: zaman aşımı", kCrealityWriteInFlight);
    std::thread printer([&] {
      std::this_thread::sleep_for(50ms);
      if (c.Shown) f.Msg({{"state", *c.Shown}});
    });
    Result<> r = f.M->Command(c.Action);
    printer.join();
    EXPECT_EQ(bool(r), c.Ok) << c.Action << " " << c.Before;
    if (!c.Ok) {
      EXPECT_EQ(r.error().Message, "komut gönderildi, yazıcı yanıt vermedi");
      EXPECT_EQ(r.error().Code, kCrealityCommandUnanswered);
    }
  }
  // A command that never left the queue failed, and says so at once.
  Fixture f;
  f.M->Start();
  f.Msg({{"state", 1}});
  f.Link->Answer = fail("yazıcıya yazılamadı: zaman aşımı");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.M->Command("pause").error().Message, "yazıcıya yazılamadı: zaman aşımı");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}
