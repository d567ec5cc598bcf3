/*
 * Turns loosely typed JSON values into plain C++ values, without throwing on a missing or mistyped
 * one. The member readers all look a key up through one null-returning lookup and then test the
 * type; the numeric one hands what it finds to the number conversion, which parses texts as well.
 * Times take a separate path: fixed-position digit fields are checked first, then calendar
 * arithmetic gives a UTC time point.
 */
#include "base/record.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/text.h"

namespace tavlo {
namespace {

std::pair<double, bool> parseFloatText(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return {0, false};
  std::string_view body = s;
  bool neg = false;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (asciiEqualFold(body, "inf") || asciiEqualFold(body, "infinity")) {
    return {neg ? -HUGE_VAL : HUGE_VAL, true};
  }
  if (asciiEqualFold(body, "nan")) return {std::nan(""), true};
  // strtod also takes forms we do not want ("nan(...)", "infin", leading blanks inside a sign).
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return {0, false};
  }
  // strtod needs a terminated string, which a view does not promise, so the text is copied.
  std::string buf(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(buf.c_str(), &end);
  // The whole text must be consumed: "12abc" stops at 'a' and is refused.
  if (end != buf.c_str() + buf.size()) return {0, false};
  // ERANGE also reports underflow, which passes as ok with its tiny or zero result; only overflow
  // such as "1e999" fails.
  if (errno == ERANGE && std::isinf(v)) return {v, false};
  return {v, true};
}

// Reads exactly n decimal digits at pos. It only ever clears `ok`, so a caller can chain several
// reads and test the flag once.
int digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Integers beyond 2^53 may lose their low digits in the conversion to double.
std::pair<double, bool> num(const Record& v) {
  switch (v.type()) {
    case Record::value_t::number_integer: return {static_cast<double>(v.get<int64_t>()), true};
    case Record::value_t::number_unsigned: return {static_cast<double>(v.get<uint64_t>()), true};
    case Record::value_t::number_float: return {v.get<double>(), true};
    case Record::value_t::string: return parseFloatText(v.get_ref<const std::string&>());
    default: return {0, false};
  }
}

TimePoint parseTime(const Record& v) {
  if (!v.is_string()) return kZeroTime;
  std::string_view s = v.get_ref<const std::string&>();
  bool ok = true;
  // 2006-01-02T15:04:05[.frac](Z|+07:00)
  int year = digits(s, 0, 4, ok);
  int month = digits(s, 5, 2, ok);
  int day = digits(s, 8, 2, ok);
  int hour = digits(s, 11, 2, ok);
  int minute = digits(s, 14, 2, ok);
  int second = digits(s, 17, 2, ok);
  // `ok` is tested first: it proves at least 19 characters, which makes the separator indexes
  // valid.
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return kZeroTime;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return kZeroTime;
  int maxDay = kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  if (day > maxDay || hour > 23 || minute > 59 || second > 59) return kZeroTime;
  // Nanosecond time points span the years 1678 to 2262; anything outside (such as the
  // service's zero time, year 1) reads as the zero time.
  if (year < 1679 || year > 2261) return kZeroTime;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // Weight of the next digit in nanoseconds: ".25" gives 200000000 + 50000000. After nine digits
    // it reaches 0, so further digits are accepted but ignored.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return kZeroTime;
  }
  int offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits(s, pos + 1, 2, ok);
    int om = digits(s, pos + 4, 2, ok);
    if (!ok || s[pos + 3] != ':' || oh > 23 || om > 59) return kZeroTime;
    offsetSeconds = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return kZeroTime;
  }
  if (pos != s.size()) return kZeroTime;
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}};
  // The offset is subtracted to reach UTC: 15:04:05+07:00 becomes 08:04:05.
  auto t = date + hours{hour} + minutes{minute} + seconds{second} - seconds{offsetSeconds};
  return time_point_cast<SysClock::duration>(t) + duration_cast<SysClock::duration>(nanoseconds{nanos});
}

const Record* member(const Record& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Points into `obj`, so it is valid only while that object lives and keeps this member.
  return it == obj.end() ? nullptr : &*it;
}

std::string getString(const Record& obj, std::string_view key) {
  const Record* m = member(obj, key);
  return m && m->is_string() ? m->get<std::string>() : std::string{};
}

// Drops the ok flag, so an overflowing text reads as infinity here, not 0.
double getNum(const Record& obj, std::string_view key) {
  const Record* m = member(obj, key);
  return m ? num(*m).first : 0.0;
}

bool getBool(const Record& obj, std::string_view key) {
  const Record* m = member(obj, key);
  return m && m->is_boolean() && m->get<bool>();
}

double round1(double v) { return std::round(v * 10) / 10; }
double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace tavlo
