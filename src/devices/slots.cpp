#include "devices/slots.h"

#include <cmath>
#include <cstdio>

namespace tavlo {
namespace {

// Ids far beyond any real unit or tray would overflow the slot arithmetic; such ids are treated
// as unreadable.
constexpr double kIdLimit = 1e12;

std::optional<int64_t> readId(const Record* v) {
  if (!v) return std::nullopt;
  auto [d, ok] = num(*v);
  if (!ok || !std::isfinite(d) || std::fabs(d) > kIdLimit) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

std::optional<uint64_t> parseHex64(const std::string& s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | uint64_t(d);
  }
  return v;
}

const Record& units(const Record& ams) {
  static const Record kEmpty = Record::array();
  const Record* u = member(ams, "ams");
  return u && u->is_array() ? *u : kEmpty;
}

const Record& trays(const Record& unit) {
  static const Record kEmpty = Record::array();
  const Record* t = member(unit, "tray");
  return t && t->is_array() ? *t : kEmpty;
}

// Text of a value as it appears in the report; strings without quotes, missing as "".
std::string plain(const Record& obj, std::string_view key) {
  const Record* v = member(obj, key);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

std::string trimZeros(const std::string& s) {
  size_t b = s.find_first_not_of('0');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('0');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::map<std::string, bool> existSlots(const Record& ams) {
  std::map<std::string, bool> out;
  const Record* bitsText = member(ams, "tray_exist_bits");
  if (!bitsText || !bitsText->is_string()) return out;
  auto bits = parseHex64(bitsText->get<std::string>());
  if (!bits) return out;
  for (const Record& unit : units(ams)) {
    auto u = readId(member(unit, "id"));
    if (!u) continue;
    int64_t first = *u < 16 ? 4 * *u : 24 + 4 * (*u - 16);
    for (const Record& tray : trays(unit)) {
      auto t = readId(member(tray, "id"));
      if (!t) continue;
      int64_t bit = first + *t;
      bool present = bit >= 0 && bit < 64 && ((*bits >> bit) & 1u) != 0;
      out[std::to_string(4 * *u + *t)] = present;
    }
  }
  return out;
}

std::map<std::string, bool> taggedSlots(const Record& ams) {
  std::map<std::string, bool> out;
  for (const Record& unit : units(ams)) {
    int64_t u = readId(member(unit, "id")).value_or(0);
    for (const Record& tray : trays(unit)) {
      int64_t t = readId(member(tray, "id")).value_or(0);
      out[std::to_string(4 * u + t)] = !trimZeros(getString(tray, "tray_uuid")).empty();
    }
  }
  return out;
}

std::string slotLabel(const std::string& slotID, const Record& ams) {
  int64_t n = 0;
  {
    const char* s = slotID.c_str();
    size_t i = 0;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
      neg = s[0] == '-';
      i = 1;
    }
    if (i == slotID.size() || slotID.size() - i > 15) return "Harici";
    for (; i < slotID.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return "Harici";
      n = n * 10 + (s[i] - '0');
    }
    if (neg) n = -n;
  }
  int64_t unit = n / 4;
  int64_t position = -1;
  const Record& list = units(ams);
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) continue;
    auto id = readId(member(list[i], "id"));
    if (id && *id == unit) position = int64_t(i);
  }
  if (position < 0) position = unit;
  std::string letter = position >= 0 && position <= 3 ? std::string(1, char('A' + position))
                                                     : std::to_string(position + 1);
  return letter + std::to_string(n % 4 + 1);
}

std::string amsSignature(const Record& state) {
  std::string sig;
  const Record* ams = member(state, "ams");
  if (ams) {
    sig = getString(*ams, "tray_exist_bits");
    for (const Record& unit : units(*ams)) {
      for (const Record& tray : trays(unit)) {
        sig += "|" + plain(unit, "id") + ":" + plain(tray, "id") + ":" + getString(tray, "tray_type") + ":" +
               getString(tray, "tray_color") + ":" + plain(tray, "remain");
      }
    }
  }
  const Record* ext = member(state, "vt_tray");
  if (ext && ext->is_object()) {
    sig += "|ext:" + getString(*ext, "tray_type") + ":" + getString(*ext, "tray_color");
  }
  return sig;
}

uint32_t low32(const Record& v) {
  auto [d, ok] = num(v);
  if (!ok || !std::isfinite(d)) return 0;
  // fmod keeps the exact low bits of any whole number a double can hold, however large.
  double m = std::fmod(std::trunc(d), 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<uint32_t>(m);
}

std::optional<HmsWarning> hmsWarning(const Record& element) {
  static const Record kNull;
  const Record* a = member(element, "attr");
  const Record* c = member(element, "code");
  uint32_t attr = low32(a ? *a : kNull);
  uint32_t code = low32(c ? *c : kNull);
  if (attr == 0 && code == 0) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04X_%04X_%04X_%04X", attr >> 16, attr & 0xFFFF, code >> 16, code & 0xFFFF);
  return HmsWarning{buf, int(code >> 16), attr, code};
}

void deepMerge(Record& dst, const Record& src) {
  if (!dst.is_object() || !src.is_object()) return;
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto at = dst.find(it.key());
    if (it->is_object() && at != dst.end() && at->is_object()) {
      deepMerge(*at, *it);
    } else {
      dst[it.key()] = *it;
    }
  }
}

}  // namespace tavlo
