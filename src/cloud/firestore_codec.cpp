#include "cloud/firestore_codec.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tavlo {

std::string formatTime(TimePoint t) {
  // The zero time has its own fixed text and skips the calendar arithmetic below.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  // floor rather than a truncating cast keeps the time of day non-negative before 1970: one second
  // before the epoch falls on 1969-12-31 at 23:59:59, not on 1970-01-01 at minus one second.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{ns - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  int64_t frac = tod.subseconds().count();
  if (frac != 0) {
    char fb[16];
    // Nine padded digits keep the place value, then trailing zeros go: 500000000 ns becomes ".5"
    // and 120000 ns becomes ".00012". A non-zero fraction has a digit to stop the trimming before
    // the point.
    std::snprintf(fb, sizeof fb, ".%09lld", static_cast<long long>(frac));
    std::string f = fb;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += "Z";
  return out;
}

Record timeValue(TimePoint t) { return Record{{kTimestampKey, formatTime(t)}}; }

// Exactly one member is required, so an object that holds the time key beside others is still
// written as an ordinary map.
bool isTimeValue(const Record& v) {
  if (!v.is_object() || v.size() != 1) return false;
  auto it = v.find(kTimestampKey);
  return it != v.end() && it->is_string();
}

std::string base64Encode(const std::string& bytes) {
  static constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t stop bytes above 127 from sign-extending over their neighbours. Three
    // bytes make 24 bits, cut into four 6-bit indexes: "Man" gives "TWFu".
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes left over are padded to a full group of four: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The service refuses a document with a map or list nested more than 20 deep; one that deep is
// written as its JSON text instead.
constexpr int kMaxWriteDepth = 20;

// The service refuses a document with a field named "" or "__anything__"; such fields (no
// reader can ask for them) are left out.
bool storableName(const std::string& name) {
  return !name.empty() && !(name.size() >= 4 && name.starts_with("__") && name.ends_with("__"));
}

Record encodeAt(const Record& v, int depth);

// The service stores no array directly inside an array: such a list is written as a map keyed
// "0", "1", ... (its own lists, now inside a map, stay lists).
Record encodeListAsMap(const Record& list, int depth) {
  if (depth >= kMaxWriteDepth) return Record{{"stringValue", list.dump(-1, ' ', false, Record::error_handler_t::replace)}};
  Record fields = Record::object();
  size_t i = 0;
  for (const auto& e : list) fields[std::to_string(i++)] = encodeAt(e, depth + 1);
  return Record{{"mapValue", Record{{"fields", std::move(fields)}}}};
}

// `depth`: the maps and lists around `v`.
Record encodeAt(const Record& v, int depth) {
  using T = Record::value_t;
  bool container = v.is_array() || (v.is_object() && !isTimeValue(v));
  if (container && depth >= kMaxWriteDepth) {
    return Record{{"stringValue", v.dump(-1, ' ', false, Record::error_handler_t::replace)}};
  }
  switch (v.type()) {
    case T::null: return Record{{"nullValue", nullptr}};
    case T::boolean: return Record{{"booleanValue", v.get<bool>()}};
    case T::number_integer: return Record{{"integerValue", std::to_string(v.get<int64_t>())}};
    case T::number_unsigned: {
      // Integers are 64-bit signed there; a larger one is kept as the nearest double.
      uint64_t u = v.get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) return Record{{"doubleValue", static_cast<double>(u)}};
      return Record{{"integerValue", std::to_string(u)}};
    }
    case T::number_float: {
      double d = v.get<double>();
      // JSON has no NaN or infinity; the service's JSON form spells them as texts.
      if (std::isnan(d)) return Record{{"doubleValue", "NaN"}};
      if (std::isinf(d)) return Record{{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
      return Record{{"doubleValue", d}};
    }
    case T::string: return Record{{"stringValue", v.get<std::string>()}};
    case T::binary: {
      const auto& b = v.get_binary();
      return Record{{"bytesValue", base64Encode(std::string(b.begin(), b.end()))}};
    }
    case T::array: {
      Record values = Record::array();
      for (const auto& e : v) values.push_back(e.is_array() ? encodeListAsMap(e, depth + 1) : encodeAt(e, depth + 1));
      return Record{{"arrayValue", Record{{"values", std::move(values)}}}};
    }
    case T::object: {
      if (isTimeValue(v)) return Record{{"timestampValue", v.at(kTimestampKey)}};
      Record fields = Record::object();
      for (const auto& [k, e] : v.items()) {
        if (storableName(k)) fields[k] = encodeAt(e, depth + 1);
      }
      return Record{{"mapValue", Record{{"fields", std::move(fields)}}}};
    }
    default: return Record{{"stringValue", v.dump()}};
  }
}

}  // namespace

Record encodeValue(const Record& v) { return encodeAt(v, 0); }

namespace {

// The service nests maps and arrays at most 20 deep; anything deeper is not a real answer and
// reads as null, so a hostile answer cannot exhaust the stack.
constexpr int kMaxDecodeDepth = 64;

// Declared ahead because values and maps decode through each other.
Record decodeFieldsAt(const Record& document, int depth);

Record decodeValueAt(const Record& dv, int depth) {
  if (!dv.is_object() || depth > kMaxDecodeDepth) return nullptr;
  // The first member with a known kind decides the result; unknown kinds are passed over, and a
  // value with none reads as null.
  for (const auto& [kind, x] : dv.items()) {
    if (kind == "nullValue") return nullptr;
    if (kind == "booleanValue") return x.is_boolean() ? Record(x.get<bool>()) : Record(nullptr);
    if (kind == "integerValue" || kind == "doubleValue") {
      // Accepts both forms, so the integer text "42" gives 42.0. Unreadable numbers become 0, and
      // integers beyond 2^53 may be rounded.
      auto [d, ok] = num(x);
      // "NaN" is a valid double text; num reports it as parsed.
      return ok ? Record(d) : Record(0.0);
    }
    if (kind == "stringValue" || kind == "timestampValue" || kind == "referenceValue") {
      return x.is_string() ? x : Record("");
    }
    if (kind == "arrayValue") {
      Record out = Record::array();
      if (const Record* vals = member(x, "values"); vals && vals->is_array()) {
        for (const auto& e : *vals) out.push_back(decodeValueAt(e, depth + 1));
      }
      return out;
    }
    if (kind == "mapValue") return decodeFieldsAt(x, depth + 1);
    if (kind == "bytesValue" || kind == "geoPointValue") return nullptr;
  }
  return nullptr;
}

Record decodeFieldsAt(const Record& document, int depth) {
  Record out = Record::object();
  // Past the limit a map reads as an empty object, while elements of a too deep array read as
  // null.
  if (depth > kMaxDecodeDepth) return out;
  if (const Record* f = member(document, "fields"); f && f->is_object()) {
    for (const auto& [k, v] : f->items()) out[k] = decodeValueAt(v, depth);
  }
  return out;
}

}  // namespace

Record decodeValue(const Record& dv) { return decodeValueAt(dv, 0); }

Record encodeFields(const Record& record) {
  Record fields = Record::object();
  if (record.is_object()) {
    for (const auto& [k, v] : record.items()) {
      if (storableName(k)) fields[k] = encodeValue(v);
    }
  }
  return Record{{"fields", std::move(fields)}};
}

Record decodeFields(const Record& document) { return decodeFieldsAt(document, 0); }

std::vector<Record> answerDocuments(const Record& answer, const char* key) {
  std::vector<Record> out;
  if (!answer.is_array()) return out;
  for (const auto& entry : answer) {
    const Record* doc = member(entry, key);
    // Entries without a document under the key are skipped, so the result can be shorter than the
    // answer.
    if (!doc || !doc->is_object()) continue;
    Record r = decodeFields(*doc);
    // Set after decoding, so the id replaces a stored field that is also called "_id".
    r["_id"] = documentId(getString(*doc, "name"));
    out.push_back(std::move(r));
  }
  return out;
}

// Takes what follows the last slash: ".../documents/users/u1" gives "u1". A name without a slash
// is returned whole.
std::string documentId(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace tavlo
