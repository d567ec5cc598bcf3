/*
 * Checks how loosely typed Record values are read as numbers, times, text and flags, and how
 * numbers are rounded. Unusable input is expected to give a fallback value rather than an
 * exception: num adds an ok flag, parseTime returns kZeroTime, and the typed getters return an
 * empty string, 0 or false.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/record.h"

using namespace tavlo;

TEST(Num, ReadsEveryKind) {
  struct Case {
    Record In;
    double Want;
    bool Ok;
  };
  // The value alone does not tell success: "inf" and "1e309" both give HUGE_VAL, but only the
  // first is ok. Space around a number is accepted, trailing letters are not.
  const Case cases[] = {
      {Record(42), 42, true},
      {Record(-7), -7, true},
      {Record(uint64_t{18446744073709551615ull}), 18446744073709551615.0, true},
      {Record(2.5), 2.5, true},
      {Record("  3.25 \n"), 3.25, true},
      {Record("1e3"), 1000, true},
      {Record("+4"), 4, true},
      {Record("-Infinity"), -HUGE_VAL, true},
      {Record("inf"), HUGE_VAL, true},
      {Record("INF"), HUGE_VAL, true},
      {Record("1e309"), HUGE_VAL, false},
      {Record("-1e309"), -HUGE_VAL, false},
      {Record("1e-400"), 0, true},  // underflow rounds to zero and is fine
      {Record("12abc"), 0, false},
      {Record(""), 0, false},
      {Record("nan(1)"), 0, false},
      {Record("infinit"), 0, false},
      {Record(true), 0, false},
      {Record(nullptr), 0, false},
      {Record::array({1}), 0, false},
      {Record::object(), 0, false},
  };
  for (const auto& c : cases) {
    auto [v, ok] = num(c.In);
    EXPECT_EQ(ok, c.Ok) << c.In.dump();
    EXPECT_EQ(v, c.Want) << c.In.dump();
  }
  // NaN is unequal even to itself, so it cannot go through the table's EXPECT_EQ.
  auto [nanValue, nanOK] = num(Record("NaN"));
  EXPECT_TRUE(nanOK);
  EXPECT_TRUE(std::isnan(nanValue));
}

TEST(ParseTime, AcceptsRfc3339AndRejectsTheRest) {
  using namespace std::chrono;
  const TimePoint base = sys_days{2024y / 3 / 5} + 10h + 20min + 30s;
  struct Case {
    Record In;
    TimePoint Want;
  };
  // The offset is subtracted to reach UTC: 13:20:30+03:00 and 05:20:30-05:00 are both 10:20:30Z. A
  // missing zone, a space for the T or a dot without digits is refused.
  const Case cases[] = {
      {Record("2024-03-05T10:20:30Z"), base},
      {Record("2024-03-05T10:20:30.5Z"), base + 500ms},
      {Record("2024-03-05T10:20:30.123456789Z"), base + 123456789ns},
      {Record("2024-03-05T13:20:30+03:00"), base},
      {Record("2024-03-05T05:20:30-05:00"), base},
      {Record("2024-02-29T00:00:00Z"), sys_days{2024y / 2 / 29}},
      {Record("2023-02-29T00:00:00Z"), kZeroTime},
      {Record("2024-03-05 10:20:30Z"), kZeroTime},
      {Record("2024-03-05T10:20:30"), kZeroTime},
      {Record("2024-03-05T24:00:00Z"), kZeroTime},
      {Record("2024-03-05T10:20:30.Z"), kZeroTime},
      {Record("2024-03-05T10:20:30Zjunk"), kZeroTime},
      {Record("yesterday"), kZeroTime},
      {Record("0001-01-01T00:00:00Z"), kZeroTime},
      {Record("9999-12-31T23:59:59Z"), kZeroTime},
      {Record(1709634030), kZeroTime},
      {Record(nullptr), kZeroTime},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTime(c.In), c.Want) << c.In.dump();
}

TEST(Record, TypedReadsTreatWrongKindsAsEmpty) {
  Record r = {{"s", "text"}, {"n", "12.5"}, {"b", true}, {"bad", Record::array()}};
  EXPECT_EQ(getString(r, "s"), "text");
  EXPECT_EQ(getString(r, "n"), "12.5");
  EXPECT_EQ(getString(r, "b"), "");
  // "n" holds text, yet it reads as a number because numeric text counts; getBool takes no such
  // text.
  EXPECT_EQ(getNum(r, "n"), 12.5);
  EXPECT_EQ(getNum(r, "bad"), 0);
  EXPECT_TRUE(getBool(r, "b"));
  EXPECT_FALSE(getBool(r, "s"));
  EXPECT_EQ(getString(Record("not an object"), "s"), "");
  EXPECT_EQ(member(r, "missing"), nullptr);
}

TEST(Record, RoundsHalfAwayFromZero) {
  // 12.25, 7.125 and -0.25 are exact in binary, so they are true ties. Rounding half to even would
  // give 12.2, 7.12 and -0.2 instead.
  EXPECT_DOUBLE_EQ(round1(12.25), 12.3);
  EXPECT_DOUBLE_EQ(round1(0.04), 0.0);
  EXPECT_DOUBLE_EQ(round2(7.125), 7.13);
  EXPECT_DOUBLE_EQ(round1(-0.25), -0.3);
  EXPECT_DOUBLE_EQ(round2(38.244), 38.24);
}
