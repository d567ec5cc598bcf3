// Loosely typed records: JSON objects from text keys to JSON values. Printer reports, account
// documents and the hub's own records are of this kind. They are read through num, parseTime and
// the type-testing accessors below: a missing or mistyped value reads as empty, zero or false.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace tavlo {

using Record = nlohmann::json;

// A number from any JSON value: numbers give themselves; a text gives its trimmed content parsed
// as a float ("Inf", "Infinity", "NaN" in any case too), ok only when that parse succeeded (out of
// range gives ±infinity and not ok); other kinds give 0 and not ok.
std::pair<double, bool> num(const Record& v);

// An RFC 3339 text (fraction optional, "Z" or a numeric offset) gives that time; anything else
// gives kZeroTime.
TimePoint parseTime(const Record& v);

// The member `key` of an object, or nullptr when `obj` is not an object or has no such member.
const Record* member(const Record& obj, std::string_view key);

// Typed reads of a member; wrong kinds read as "", 0 or false.
std::string getString(const Record& obj, std::string_view key);
double getNum(const Record& obj, std::string_view key);
bool getBool(const Record& obj, std::string_view key);

// Numbers rounded half away from zero to one or two decimals, as the records carry them.
double round1(double v);
double round2(double v);

}  // namespace tavlo
