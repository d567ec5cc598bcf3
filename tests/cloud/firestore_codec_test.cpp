// The value codec between records and the document database's typed values, both directions.
#include <gtest/gtest.h>

#include <cmath>

#include "cloud/firebase.h"
#include "cloud/firestore_codec.h"
#include "support/firestore_emulator.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using namespace std::chrono;
using Json = Record;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return time_point_cast<SysClock::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                                             seconds{s} + nanoseconds{ns});
}

TEST(FirestoreCodec, EncodesEveryKind) {
  struct Case {
    const char* Name;
    Json In;
    Json Want;
  };
  std::vector<Case> cases = {
      {"null", nullptr, {{"nullValue", nullptr}}},
      {"bool", true, {{"booleanValue", true}}},
      {"integer", 5, {{"integerValue", "5"}}},
      {"negative integer", -42, {{"integerValue", "-42"}}},
      {"largest integer", Json(int64_t(9223372036854775807ll)), {{"integerValue", "9223372036854775807"}}},
      {"unsigned", Json(uint64_t(9223372036854775807ull)), {{"integerValue", "9223372036854775807"}}},
      {"unsigned beyond 64-bit integers", Json(uint64_t(18446744073709551615ull)), {{"doubleValue", 18446744073709551615.0}}},
      {"double", 1.5, {{"doubleValue", 1.5}}},
      {"nan", std::nan(""), {{"doubleValue", "NaN"}}},
      {"infinity", -HUGE_VAL, {{"doubleValue", "-Infinity"}}},
      {"text", "çay ☕", {{"stringValue", "çay ☕"}}},
      {"plain RFC 3339 text stays text", "2024-01-02T03:04:05Z", {{"stringValue", "2024-01-02T03:04:05Z"}}},
      {"bytes", Json::binary({'a', 'b', 'c', 'd'}), {{"bytesValue", "YWJjZA=="}}},
      {"bytes with high bits", Json::binary({0xff, 0xfe, 0x00}), {{"bytesValue", "//4A"}}},
      {"empty bytes", Json::binary({}), {{"bytesValue", ""}}},
      {"time", timeValue(at(2024, 5, 6, 7, 8, 9)), {{"timestampValue", "2024-05-06T07:08:09Z"}}},
      {"list", Json::array({1, "a"}),
       {{"arrayValue", {{"values", Json::array({{{"integerValue", "1"}}, {{"stringValue", "a"}}})}}}}},
      {"empty list", Json::array(), {{"arrayValue", {{"values", Json::array()}}}}},
      {"list of records", Json::array({{{"k", false}}}),
       {{"arrayValue",
         {{"values", Json::array({{{"mapValue", {{"fields", {{"k", {{"booleanValue", false}}}}}}}}})}}}}},
      {"record", {{"a", {{"b", 2.25}}}},
       {{"mapValue", {{"fields", {{"a", {{"mapValue", {{"fields", {{"b", {{"doubleValue", 2.25}}}}}}}}}}}}}}},
      {"empty record", Json::object(), {{"mapValue", {{"fields", Json::object()}}}}},
      {"list inside a list as a map",
       Json::array({Json::array({"a", Json::array({1})}), Json::array()}),
       {{"arrayValue",
         {{"values",
           Json::array({{{"mapValue",
                          {{"fields",
                            {{"0", {{"stringValue", "a"}}},
                             {"1", {{"arrayValue", {{"values", Json::array({{{"integerValue", "1"}}})}}}}}}}}}},
                        {{"mapValue", {{"fields", Json::object()}}}}})}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeValue(c.In), c.Want) << c.Name;
  }
}

// The Cloud Firestore emulator as the judge of what the codec writes, signed in as user1.
class StoredByTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << fs_.Output();
    FirebaseConfig cfg;
    cfg.DocumentsBase = fs_.DocumentsBase();
    cfg.Timeout = seconds(10);
    fb_ = std::make_unique<Firebase>(cfg);
    fb_->ApplyForTest(fs_.IdToken("user1"), "refresh-1", 3600, "user1");
  }

  test::TempDir data_;
  test::ScopedEnv dataEnv_{"TAVLO_DATA_DIR", data_.Path()};
  test::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::FirestoreEmulator fs_;
  std::unique_ptr<Firebase> fb_;
};

// A K2's box information holds "same_material" as a list of lists. The service refuses an array
// directly inside an array ("Cannot convert an array value in an array value."), so the live job
// must still be stored, with each inner list read back as a map keyed by position.
TEST_F(StoredByTheService, ListsOfListsAreStored) {
  const Json sameMaterial = Json::parse(R"([
      ["000001", "0ffffff", [{"boxId": 1, "materialId": 0}, {"boxId": 1, "materialId": 3}], "PLA"],
      ["000002", "072a530", [{"boxId": 1, "materialId": 1}], "PLA"]])");
  Json live = {{"name", "cube.gcode"},
               {"status", "printing"},
               {"boxsInfo", {{"same_material", sameMaterial}, {"materialBoxs", Json::array({{{"id", 1}}})}}}};
  auto put = fb_->SetDocument("users/user1/liveJobs/k2", live);
  ASSERT_TRUE(put) << put.error().Message << "\n" << fs_.Output();
  auto got = fb_->GetDocument("users/user1/liveJobs/k2");
  ASSERT_TRUE(got && *got);
  const Json& sm = (**got)["boxsInfo"]["same_material"];
  ASSERT_EQ(sm.size(), 2u) << sm.dump();
  EXPECT_EQ(sm[0],
            (Json{{"0", "000001"},
                  {"1", "0ffffff"},
                  {"2", Json::array({{{"boxId", 1.0}, {"materialId", 0.0}}, {{"boxId", 1.0}, {"materialId", 3.0}}})},
                  {"3", "PLA"}}));
  EXPECT_EQ(sm[1]["1"], "072a530");
  // Lists of values and of records are written as they were.
  EXPECT_EQ((**got)["boxsInfo"]["materialBoxs"], Json::array({{{"id", 1.0}}}));
}

// Printers' reports go into live jobs as they come, and the service refuses some of their values
// outright, and the whole document with them: an integer beyond 64 bits, a field named "" or
// "__x__", maps and lists nested more than 20 deep. Each is written in a form the service takes,
// so the rest of the job still reaches the phone.
TEST_F(StoredByTheService, ValuesItRefusesDoNotCostTheDocument) {
  auto nest = [](int levels) {
    Json v = "bottom";
    for (int i = 0; i < levels; ++i) v = Json{{"a", v}};
    return v;
  };
  Json live = {{"name", "cube"},
               {"counter", Json(uint64_t(18446744073709551615ull))},
               {"", "no name"},
               {"__reserved__", 1},
               {"nested", {{"__x__", 2}, {"ok", 3}, {"", 4}}},
               {"list", Json::array({{{"__y__", 1}, {"z", 2}}})},
               {"deep", nest(25)},
               {"deepList", Json::array({nest(19), nest(20)})}};
  auto put = fb_->SetDocument("users/user1/liveJobs/p1", live);
  ASSERT_TRUE(put) << put.error().Message;
  auto got = fb_->GetDocument("users/user1/liveJobs/p1");
  ASSERT_TRUE(got && *got);
  const Json& doc = **got;
  EXPECT_EQ(doc["name"], "cube");
  EXPECT_DOUBLE_EQ(doc["counter"].get<double>(), 18446744073709551615.0);
  EXPECT_FALSE(doc.contains(""));
  EXPECT_FALSE(doc.contains("__reserved__"));
  EXPECT_EQ(doc["nested"], (Json{{"ok", 3.0}}));
  EXPECT_EQ(doc["list"], Json::array({{{"z", 2.0}}}));
  // Twenty levels stay maps; what lies below is kept as its JSON text.
  auto levels = [](const Json& v, std::string& rest) {
    const Json* at = &v;
    int n = 0;
    for (; at->is_object() && at->contains("a"); at = &(*at)["a"]) ++n;
    rest = at->is_string() ? at->get<std::string>() : at->dump();
    return n;
  };
  std::string rest;
  EXPECT_EQ(levels(doc["deep"], rest), 20);
  EXPECT_EQ(rest, nest(5).dump());
  // In a list the list is the first level.
  ASSERT_EQ(doc["deepList"].size(), 2u);
  EXPECT_EQ(levels(doc["deepList"][0], rest), 19);
  EXPECT_EQ(rest, "bottom");
  EXPECT_EQ(levels(doc["deepList"][1], rest), 19);
  EXPECT_EQ(rest, nest(1).dump());
}

TEST(FirestoreCodec, DecodesEveryKind) {
  struct Case {
    const char* Name;
    Json In;
    Json Want;
  };
  std::vector<Case> cases = {
      {"null", {{"nullValue", nullptr}}, nullptr},
      {"bool", {{"booleanValue", false}}, false},
      {"integer text becomes a double", {{"integerValue", "5"}}, 5.0},
      {"big integer", {{"integerValue", "9007199254740993"}}, 9007199254740992.0},
      {"double", {{"doubleValue", 0.1}}, 0.1},
      {"double sent as an integer", {{"doubleValue", 3}}, 3.0},
      {"infinity text", {{"doubleValue", "Infinity"}}, HUGE_VAL},
      {"text", {{"stringValue", "x"}}, "x"},
      {"timestamp keeps the service's text", {{"timestampValue", "2024-01-01T10:00:00.120Z"}}, "2024-01-01T10:00:00.120Z"},
      {"reference", {{"referenceValue", "projects/p/databases/(default)/documents/a/b"}},
       "projects/p/databases/(default)/documents/a/b"},
      {"bytes are not decoded", {{"bytesValue", "YWJj"}}, nullptr},
      {"geo point", {{"geoPointValue", {{"latitude", 1}, {"longitude", 2}}}}, nullptr},
      {"unknown kind", {{"vectorValue", 1}}, nullptr},
      {"not an object", "stringValue", nullptr},
      {"empty array", {{"arrayValue", Json::object()}}, Json::array()},
      {"array", {{"arrayValue", {{"values", Json::array({{{"integerValue", "2"}}, {{"nullValue", nullptr}}})}}}},
       Json::array({2.0, nullptr})},
      {"empty map", {{"mapValue", Json::object()}}, Json::object()},
      {"map", {{"mapValue", {{"fields", {{"a", {{"stringValue", "b"}}}, {"n", {{"arrayValue", Json::object()}}}}}}}},
       {{"a", "b"}, {"n", Json::array()}}},
  };
  for (const auto& c : cases) {
    Json got = decodeValue(c.In);
    EXPECT_EQ(got, c.Want) << c.Name << ": " << got.dump();
  }
  EXPECT_TRUE(std::isnan(decodeValue({{"doubleValue", "NaN"}}).get<double>()));
}

TEST(FirestoreCodec, TimesAreWrittenInUtcWithoutTrailingZeros) {
  // 10:00 at +03:00 is 07:00 UTC.
  EXPECT_EQ(formatTime(parseTime("2024-03-01T10:00:00+03:00")), "2024-03-01T07:00:00Z");
  EXPECT_EQ(formatTime(at(2024, 3, 1, 7, 0, 0, 120'000'000)), "2024-03-01T07:00:00.12Z");
  EXPECT_EQ(formatTime(at(1999, 12, 31, 23, 59, 59, 1)), "1999-12-31T23:59:59.000000001Z");
  EXPECT_EQ(formatTime(kZeroTime), "0001-01-01T00:00:00Z");
  // Written and read back, a time gives the same instant.
  TimePoint t = at(2030, 7, 8, 9, 10, 11, 123'456'789);
  EXPECT_EQ(parseTime(decodeValue(encodeValue(timeValue(t)))), t);
}

TEST(FirestoreCodec, RecordRoundTrip) {
  Json rec = {{"type", "print_finished"},
              {"grams", 12},
              {"ok", true},
              {"job", {{"filaments", Json::array({{{"index", 0}, {"grams", 1.5}}})}}},
              {"createdAt", timeValue(at(2024, 1, 1, 0, 0, 0))}};
  Json fields = encodeFields(rec);
  ASSERT_TRUE(fields.contains("fields"));
  Json back = decodeFields(fields);
  EXPECT_EQ(back["type"], "print_finished");
  EXPECT_EQ(back["grams"], 12.0);
  EXPECT_TRUE(back["grams"].is_number_float());
  EXPECT_EQ(back["job"]["filaments"][0]["grams"], 1.5);
  EXPECT_EQ(back["createdAt"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(decodeFields(Json::object()), Json::object());
  EXPECT_EQ(decodeFields({{"fields", "junk"}}), Json::object());
  EXPECT_EQ(encodeFields("not a record"), Json({{"fields", Json::object()}}));
  EXPECT_EQ(documentId("projects/p/databases/(default)/documents/users/u/events/abc"), "abc");
}

// An answer of the allowed size (8 MiB) can nest hundreds of thousands of maps; reading it must
// neither exhaust the stack nor invent values beyond the depth any real document has.
TEST(FirestoreCodec, DeepNestingIsCutOff) {
  constexpr int kLevels = 100'000;
  std::string text;
  for (int i = 0; i < kLevels; ++i) text += R"({"mapValue":{"fields":{"a":)";
  text += R"({"stringValue":"bottom"})";
  for (int i = 0; i < kLevels; ++i) text += "}}}";
  // Parsed in place: copying a value this deep would itself recurse that deep.
  Record answer = Record::parse(
      R"([{"found":{"name":"projects/p/databases/(default)/documents/c/d","fields":{"deep":)" + text + "}}}]", nullptr,
      false);
  ASSERT_TRUE(answer.is_array());
  auto docs = answerDocuments(answer, "found");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["_id"], "d");
  // The 64 levels a record may hold are kept; below them the value reads as an empty map.
  const Record* v = &docs[0]["deep"];
  int depth = 0;
  while (v->is_object() && v->contains("a")) {
    v = &(*v)["a"];
    ++depth;
  }
  EXPECT_EQ(depth, 64);
  EXPECT_EQ(*v, Record::object());

  // Shallow documents are read whole, as before.
  Record shallow = Record::parse(R"({"fields":{"m":{"mapValue":{"fields":{"n":{"arrayValue":{"values":[{"integerValue":"7"}]}}}}}}})");
  EXPECT_EQ(decodeFields(shallow), (Record{{"m", {{"n", {7.0}}}}}));
}

}  // namespace
}  // namespace tavlo
