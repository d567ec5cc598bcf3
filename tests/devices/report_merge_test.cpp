// The in-place report merge against the tree parser followed by deepMerge, which it replaces.
#include "devices/report_merge.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/slots.h"

namespace tavlo {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The reference: what the monitor did before, a whole tree per report.
bool treeMerge(const std::string& payload, Record& state) {
  bool tooDeep = false;
  Record::parser_callback_t cb = [&tooDeep](int depth, Record::parse_event_t, Record&) {
    if (depth > 64) tooDeep = true;
    return !tooDeep;
  };
  Record r = Record::parse(payload, cb, false);
  if (tooDeep || r.is_discarded() || !r.is_object()) return false;
  const Record* print = member(r, "print");
  if (!print || !print->is_object()) return false;
  deepMerge(state, *print);
  return true;
}

// Same value and same kind of number all the way down (== alone takes 1 and 1u as equal).
void expectIdentical(const Record& a, const Record& b, const std::string& where) {
  ASSERT_EQ(a.type(), b.type()) << where;
  if (a.is_number_float()) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a.get<double>()), std::bit_cast<uint64_t>(b.get<double>())) << where;
  } else if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << where << ": " << a.dump() << " vs " << b.dump();
    for (auto it = a.begin(); it != a.end(); ++it) {
      ASSERT_TRUE(b.contains(it.key())) << where << "." << it.key();
      expectIdentical(*it, b[it.key()], where + "." + it.key());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (size_t i = 0; i < a.size(); ++i) expectIdentical(a[i], b[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(a, b) << where;
  }
}

std::string nested(int depth) {
  // `depth` containers in all: the report's object, "print", then lists.
  std::string s = R"({"print":{"a":)";
  for (int i = 2; i < depth; ++i) s += "[";
  s += "1";
  for (int i = 2; i < depth; ++i) s += "]";
  return s + "}}";
}

TEST(ReportMerge, SameStateAsTheTreeMergeOverRealReportsAndOddOnes) {
  const std::string data = std::string(TAVLO_SOURCE_DIR) + "/tests/data/bambu/";
  std::vector<std::string> reports;
  for (const char* f : {"bambuboard_X1_printer2_RUNNING_compact.json",
                        "bamburs_A1mini_N1_pushall_IDLE_AMSlite_ipcamdev0.json",
                        "openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json"}) {
    std::string text = readFile(data + f);
    ASSERT_FALSE(text.empty()) << f;
    reports.push_back(text);
  }
  // Reports that change a member's kind, shrink lists and objects inside lists, carry every kind
  // of number, or that neither path may take.
  for (const char* odd : {
           R"({"print":{"ams":{"ams":[{"id":"0","tray":[{"id":"0"}]}]},"mc_percent":-3,"nozzle_temper":1e2}})",
           R"({"print":{"ams":"gone","hms":[],"mc_percent":18446744073709551615,"x":-0.0,"y":-0}})",
           R"({"print":{"ams":{"tray_now":"255"},"hms":[{"attr":1,"code":2}],"mc_percent":true,"x":null}})",
           R"({"print":{"big":123456789012345678901234567890,"s":"\u00e7\ud83d\ude00"}})",  // beyond 64 bits
           "\xEF\xBB\xBF{\"print\":{\"bom\":1}}",                                                // byte-order mark
           R"({"print":{"mc_percent":5},"other":{"x":1}})",
           R"({"print":"not an object"})", R"({"info":{"x":1}})", R"([1,2])", R"({"print":{"a":1})",
           R"({"print":{"a":1}} trailing)", "{\"print\":{\"a\":\"\xff\"}}", R"({"print":{"a":1e999}})",
       }) {
    reports.push_back(odd);
  }
  reports.push_back(nested(64));
  reports.push_back(nested(65));
  // The same shape again and again, as a printer sends it: the cursor finds the members.
  for (int i = 0; i < 3; ++i) reports.push_back(reports[0]);
  reports.push_back(reports[1]);

  Record fast = Record::object(), slow = Record::object();
  ReportMerger merger;
  ReportCursor cursor;
  for (size_t i = 0; i < reports.size(); ++i) {
    bool a = merger.MergeMember(reports[i], "print", fast, {}, nullptr, &cursor);
    bool b = treeMerge(reports[i], slow);
    EXPECT_EQ(a, b) << "report " << i << ": " << reports[i].substr(0, 80);
    expectIdentical(fast, slow, "after report " + std::to_string(i));
  }
  // The tree parser reads only what simdjson refuses: a number beyond 64 bits, a signed zero, the
  // byte-order mark, and the four broken reports (which it refuses too).
  EXPECT_EQ(merger.SlowPathCount(), 7u);
}

TEST(ReportMerge, DepthLimitAndChangedMembers) {
  ReportMerger merger;
  Record state = Record::object();
  EXPECT_TRUE(merger.MergeMember(nested(64), "print", state));
  EXPECT_FALSE(merger.MergeMember(nested(65), "print", state));
  // A report far larger than any before it still obeys the limit.
  std::string big = R"({"print":{"pad":")" + std::string(200000, 'x') + R"("}})";
  EXPECT_TRUE(merger.MergeMember(big, "print", state));
  EXPECT_FALSE(merger.MergeMember(nested(65), "print", state));

  struct Case {
    const char* Report;
    uint32_t Want;  // bit 0: "ams", bit 1: "hms"
  };
  const Case cases[] = {
      {R"({"print":{"ams":{"ams":[{"id":"0"}],"tray_exist_bits":"1"},"hms":[]}})", 3},
      {R"({"print":{"ams":{"ams":[{"id":"0"}],"tray_exist_bits":"1"},"hms":[]}})", 0},  // same again
      {R"({"print":{"ams":{"tray_exist_bits":"1"},"mc_percent":4}})", 0},              // part, unchanged
      {R"({"print":{"ams":{"tray_exist_bits":"3"}}})", 1},
      {R"({"print":{"hms":[{"attr":1,"code":2}]}})", 2},
      {R"({"print":{"hms":[{"attr":1,"code":2}],"ams":{"ams":[]}}})", 1},
      {"\xEF\xBB\xBF{\"print\":{\"mc_percent\":5}}", 3},  // the tree path cannot tell: all changed
  };
  Record s = Record::object();
  for (const Case& c : cases) {
    uint32_t changed = 99;
    ASSERT_TRUE(merger.MergeMember(c.Report, "print", s, {"ams", "hms"}, &changed)) << c.Report;
    EXPECT_EQ(changed, c.Want) << c.Report;
  }
}

// Replaces the first `from` in `text` (which must be there).
std::string edit(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A printer repeating its whole state with a few values changed: reports that differ from the
// last one only inside values are applied by rewriting those values. Whatever else comes must
// still end as the tree merge ends, and the changed members must be told the same way.
TEST(ReportMerge, RewritingValuesGivesTheSameStateAsTheTreeMerge) {
  const std::string base =
      readFile(std::string(TAVLO_SOURCE_DIR) + "/tests/data/bambu/bambuboard_X1_printer2_RUNNING_compact.json");
  ASSERT_FALSE(base.empty());
  const std::string finish = edit(base, R"("gcode_state":"RUNNING")", R"("gcode_state":"FINISH")");
  enum Want { kRewrite, kWhole, kSettle };  // kSettle: sent again until it is rewritten
  struct Step {
    std::string Report;
    Want W;
  };
  const std::string spaced = R"({ "print" : { "a" : [ 1 , "x" , { "b" : null } ] } , "other" : 5 })";
  std::vector<Step> steps = {
      {base, kWhole},
      {base, kRewrite},                                                          // the same text
      {edit(base, R"("mc_percent":38)", R"("mc_percent":39)"), kRewrite},        // same length
      {edit(base, R"("mc_percent":38)", R"("mc_percent":100)"), kRewrite},       // longer
      {edit(edit(base, R"("mc_percent":38)", R"("mc_percent":7)"), R"("layer_num":90)", R"("layer_num":1234)"), kRewrite},
      {finish, kRewrite},                                                        // a watched member
      {edit(finish, R"("wifi_signal":"-24dBm")", R"("wifi_signal":-24)"), kRewrite},  // string to number
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":254.96875)"), kRewrite},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":-3)"), kRewrite},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":1.7e308)"), kRewrite},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":null)"), kRewrite},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":true)"), kRewrite},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":18446744073709551615)"), kRewrite},
      {edit(finish, R"("subtask_name":"SENTINEL)", R"("subtask_name":"Çark dişlisi)"), kRewrite},  // UTF-8
      {finish, kRewrite},
      // Values only the whole read may take or refuse: escapes, a signed zero, beyond 64 bits,
      // broken numbers, literals and strings, a cut or extended report.
      {edit(finish, R"("subtask_name":"SENTINEL)", R"("subtask_name":"a\"b\u00e7)"), kWhole},
      {finish, kSettle},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":-0)"), kWhole},
      {finish, kSettle},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":123456789012345678901234)"), kWhole},
      {finish, kSettle},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":01)"), kWhole},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":1.)"), kWhole},
      {finish, kSettle},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":tru)"), kWhole},
      {finish, kSettle},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":1e999)"), kWhole},
      {finish, kSettle},
      {edit(finish, R"("subtask_name":"SENTINEL)", "\"subtask_name\":\"\xff"), kWhole},
      {finish, kSettle},
      {edit(finish, R"("subtask_name":"SENTINEL)", "\"subtask_name\":\"\x01"), kWhole},
      {finish, kSettle},
      {finish.substr(0, finish.size() - 1), kWhole},
      {finish, kSettle},
      {finish + "x", kWhole},
      {finish, kSettle},
      // Other shapes: a renamed member, a shorter list, an object for a value.
      {edit(finish, R"("layer_num":)", R"("layer_nr":)"), kWhole},
      {finish, kSettle},
      {edit(finish, R"({"attr":201326848,"code":65540},)", ""), kWhole},
      {finish, kSettle},
      {edit(finish, R"("nozzle_temper":255)", R"("nozzle_temper":{"a":1})"), kWhole},
      {finish, kSettle},
      {edit(finish, R"("mc_percent":38)", R"("mc_percent":45)"), kRewrite},
      // A name given twice: only the last value counts, so its values are never rewritten.
      {R"({"print":{"a":1,"b":"x","a":2}})", kWhole},
      {R"({"print":{"a":1,"b":"x","a":2}})", kWhole},
      {R"({"print":{"a":3,"b":"x","a":2}})", kWhole},
      {R"({"print":{"a":3,"b":"y","a":2}})", kWhole},
      // Space between the parts, and a member outside the merged one (checked, not merged).
      {spaced, kSettle},
      {R"({ "print" : { "a" : [ 22 , "xy" , { "b" : false } ] } , "other" : 66 })", kRewrite},
      {R"({ "print" : { "a" : [ 22 , "xy" , { "b" : false } ] } , "other" : 0x })", kWhole},
  };
  Record fast = Record::object(), slow = Record::object(), plain = Record::object();
  ReportMerger merger, reference;
  ReportCursor cursor;
  auto feed = [&](const std::string& r, const std::string& where) {
    const uint64_t before = merger.RewriteCount();
    uint32_t changed = 0, want = 0;
    bool a = merger.MergeMember(r, "print", fast, {"ams", "hms", "gcode_state", "subtask_name"}, &changed, &cursor);
    bool b = treeMerge(r, slow);
    bool c = reference.MergeMember(r, "print", plain, {"ams", "hms", "gcode_state", "subtask_name"}, &want);
    EXPECT_EQ(a, b) << where;
    EXPECT_EQ(a, c) << where;
    expectIdentical(fast, slow, where);
    EXPECT_EQ(changed, want) << where;
    return merger.RewriteCount() != before;
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string where = "step " + std::to_string(i);
    if (steps[i].W == kSettle) {
      // After misses the shape is kept again within a bounded number of reports.
      int sent = 1;
      while (!feed(steps[i].Report, where) && sent < 80) ++sent;
      EXPECT_LT(sent, 80) << where;
    } else {
      EXPECT_EQ(feed(steps[i].Report, where), steps[i].W == kRewrite) << where;
    }
  }
  EXPECT_TRUE(cursor.Seen.empty());  // the positions took its place
}

// A state that keeps some members and freezes others: the same state as parsing each report
// and merging it as the shape says, whichever way a report goes (rewritten or read whole), and
// the same changed members told. A change inside a frozen member is read whole; a change in a
// member not kept is rewritten (nothing to write).
TEST(ReportMerge, ShapedStateKeepsWhatItIsToldAndFreezesTheRest) {
  const std::string base =
      readFile(std::string(TAVLO_SOURCE_DIR) + "/tests/data/bambu/bambuboard_X1_printer2_RUNNING_compact.json");
  ASSERT_FALSE(base.empty());
  const MergeShape shape{{"gcode_state", "mc_percent", "ams", "vt_tray", "hms"}, {"ams", "vt_tray"}};
  const std::initializer_list<std::string_view> watched = {"ams", "hms", "gcode_state", "vt_tray"};
  struct Step {
    std::string Report;
    bool Rewritten;
  };
  const std::vector<Step> steps = {
      {base, false},
      {base, true},
      {edit(base, R"("mc_percent":38)", R"("mc_percent":39)"), true},
      {edit(base, R"("layer_num":90)", R"("layer_num":91)"), true},  // not kept
      {edit(base, R"("humidity":"4")", R"("humidity":"3")"), false},  // inside a frozen member
      {edit(base, R"("humidity":"4")", R"("humidity":"3")"), false},  // kept again after the miss
      {edit(base, R"("humidity":"4")", R"("humidity":"3")"), true},
      {R"({"print":{"ams":{"tray_exist_bits":"3"},"nozzle_temper":1}})", false},  // part of a frozen member
      {R"({"print":{"ams":{"tray_exist_bits":"7"},"nozzle_temper":1}})", false},
      {R"({"print":{"vt_tray":null,"gcode_state":"FINISH"}})", false},
      {R"({"print":{"vt_tray":{"tray_type":"PLA"}}})", false},
      {R"({"print":{"ams":"gone"}})", false},
  };
  Record fast = Record::object(), want = Record::object(), plain = Record::object();
  ReportMerger merger, reference;
  ReportCursor cursor;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string where = "step " + std::to_string(i);
    const uint64_t before = merger.RewriteCount();
    uint32_t changed = 0, wantChanged = 0;
    ASSERT_TRUE(merger.MergeMember(steps[i].Report, "print", fast, watched, &changed, &cursor, &shape)) << where;
    ASSERT_TRUE(reference.MergeMember(steps[i].Report, "print", plain, watched, &wantChanged, nullptr, &shape));
    Record r = Record::parse(steps[i].Report);
    mergeShaped(want, r["print"], shape);
    expectIdentical(fast, want, where);
    expectIdentical(plain, want, where);
    EXPECT_EQ(changed, wantChanged) << where;
    EXPECT_EQ(merger.RewriteCount() != before, steps[i].Rewritten) << where;
  }
  // Only the kept members are there; the frozen ones as their text.
  EXPECT_FALSE(fast.contains("layer_num"));
  EXPECT_FALSE(fast.contains("nozzle_temper"));
  EXPECT_EQ(thawed(member(fast, "ams")), "gone");
  EXPECT_EQ(thawed(member(fast, "vt_tray")), Record({{"tray_type", "PLA"}}));
  Record r = Record::parse(base);
  Record merged = Record::object();
  mergeShaped(merged, r["print"], shape);
  ASSERT_TRUE(merged["ams"].is_string());
  EXPECT_EQ(thawed(member(merged, "ams")), r["print"]["ams"]);
}

}  // namespace
}  // namespace tavlo
