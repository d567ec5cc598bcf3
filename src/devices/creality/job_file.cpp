#include "devices/creality/job_file.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "devices/creality/cfs.h"

namespace tavlo {
namespace {

// The parts of `text` between `sep`, trimmed, at most kMaxFileFilaments.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (out.size() < kMaxFileFilaments) {
    const size_t at = text.find(sep);
    out.push_back(trim(text.substr(0, at)));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::vector<std::string> textList(const Record& entry, std::string_view key, bool colors) {
  std::vector<std::string> out;
  const Record* v = member(entry, key);
  if (!v || !v->is_string()) return out;
  const std::string& text = v->get_ref<const std::string&>();
  if (trim(text).empty()) return out;
  for (std::string_view part : split(text, ';')) {
    std::string s = colors ? cfsColor(part) : std::string(part.substr(0, kMaxFileText));
    out.push_back(std::move(s));
  }
  return out;
}

size_t heapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; }

}  // namespace

size_t CrealityJobFile::Bytes() const {
  size_t n = (Weights.capacity() + Millimetres.capacity()) * sizeof(double) +
             (Colors.capacity() + Materials.capacity()) * sizeof(std::string) + Match.capacity() * sizeof(FilamentSlot);
  for (const auto& s : Colors) n += heapBytes(s);
  for (const auto& s : Materials) n += heapBytes(s);
  for (const auto& m : Match) n += heapBytes(m.Slot);
  return n;
}

namespace {

// The position of a slot name among all slots (box 1's A to D are 0 to 3, box 2's 4 to 7, ...).
std::optional<size_t> slotIndex(std::string_view name) {
  name = trim(name);
  if (name.size() < 3 || (name[0] != 'T' && name[0] != 't')) return std::nullopt;
  const char letter = name.back();
  size_t m;
  if (letter >= 'A' && letter <= 'D') m = size_t(letter - 'A');
  else if (letter >= 'a' && letter <= 'd') m = size_t(letter - 'a');
  else return std::nullopt;
  std::string_view digits = name.substr(1, name.size() - 2);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  size_t box = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    box = box * 10 + size_t(c - '0');
  }
  // Box 0 is not a box of four slots; which slot it would be is not known.
  if (box < 1) return std::nullopt;
  return m + 4 * (box - 1);
}

}  // namespace

std::optional<std::string> crealitySlotID(std::string_view name) {
  name = trim(name);
  // "T0A": the external holder, box 0 of the box information.
  if (name.size() == 3 && (name[0] == 'T' || name[0] == 't') && name[1] == '0' &&
      std::string_view("ABCDabcd").find(name[2]) != std::string_view::npos) {
    return std::string(kExternalSlotID);
  }
  auto i = slotIndex(name);
  if (!i) return std::nullopt;
  return std::to_string(*i);
}

std::vector<FilamentSlot> crealityMatch(std::string_view text) {
  std::vector<FilamentSlot> out;
  size_t i = 0;
  while (i < text.size() && out.size() < kMaxFileFilaments) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !isBlank(text[end])) ++end;
    std::string_view pair = text.substr(i, end - i);
    i = end;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // The left side names the file's filament by position: T1A the first, T1B the second ...
    auto filament = slotIndex(pair.substr(0, eq));
    auto slot = crealitySlotID(pair.substr(eq + 1));
    if (!filament || !slot || *filament >= kMaxFileFilaments) continue;
    bool seen = false;
    for (const auto& p : out) seen = seen || p.Filament == *filament;
    if (!seen) out.push_back({*filament, std::move(*slot)});
  }
  return out;
}

std::vector<std::string> crealityColorMatch(const Record& colorMatch) {
  std::vector<std::string> out;
  if (!colorMatch.is_array()) return out;
  for (const Record& e : colorMatch) {
    if (out.size() >= kMaxFileFilaments) break;
    if (!e.is_object()) continue;
    const Record* box = member(e, "boxId");
    const Record* mat = member(e, "materialId");
    std::optional<std::string> id;
    if (box && mat && num(*box).second && num(*mat).second) {
      const int64_t b = truncNum(*box), m = truncNum(*mat);
      if (b == 0 && m >= 0 && m <= 3) id = std::string(kExternalSlotID);
      else if (b >= 1 && b <= 999 && m >= 0 && m <= 3) id = std::to_string(m + 4 * (b - 1));
    } else if (const Record* name = member(e, "id"); name && name->is_string()) {
      id = crealitySlotID(name->get_ref<const std::string&>());
    }
    if (id) out.push_back(std::move(*id));
  }
  return out;
}

namespace {

std::string shortest(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : "0";
}

template <class T, class F>
std::string joined(const std::vector<T>& parts, char sep, F text) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += text(parts[i]);
  }
  return out;
}

// "T1A" for filament 0 or slot "0", "T2C" for 6; "T0A" for the external holder.
std::string slotName(size_t index) { return "T" + std::to_string(index / 4 + 1) + char('A' + index % 4); }

}  // namespace

Record crealityJobFileEntry(std::string_view name, const CrealityJobFile& f) {
  Record e = {{"name", std::string(name)}};
  if (!f.Weights.empty()) e["filamentWeight"] = joined(f.Weights, ',', shortest);
  else if (f.Estimate) e["filamentWeight"] = *f.Estimate;
  if (!f.Millimetres.empty()) e["materialUsed"] = joined(f.Millimetres, ',', shortest);
  if (!f.Colors.empty()) e["materialColors"] = joined(f.Colors, ';', [](const std::string& c) { return c; });
  if (!f.Materials.empty()) e["material"] = joined(f.Materials, ';', [](const std::string& m) { return m; });
  if (!f.Match.empty()) {
    e["match"] = joined(f.Match, ' ', [](const FilamentSlot& m) {
      std::string slot = "T0A";
      if (m.Slot != kExternalSlotID) {
        size_t n = 0;
        std::from_chars(m.Slot.data(), m.Slot.data() + m.Slot.size(), n);
        slot = slotName(n);
      }
      return slotName(m.Filament) + "=" + slot;
    });
  }
  return e;
}

std::optional<double> crealityFileEstimate(const Record& filamentWeight) {
  if (filamentWeight.is_string()) {
    std::string_view text = filamentWeight.get_ref<const std::string&>();
    if (text.find(',') != std::string_view::npos) {
      // One weight per material of a multi-material file.
      double sum = 0;
      while (true) {
        size_t comma = text.find(',');
        std::string_view part = trim(text.substr(0, comma));
        if (!part.empty()) {
          auto [v, ok] = num(Record(std::string(part)));
          if (!ok || !std::isfinite(v)) return std::nullopt;
          sum += v;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
      }
      if (!std::isfinite(sum) || sum <= 0) return std::nullopt;
      return sum;
    }
  }
  auto [v, ok] = num(filamentWeight);
  if (!ok || !std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

std::vector<double> crealityNumberList(const Record& value, bool* ok) {
  if (ok) *ok = true;
  std::vector<double> out;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (trim(text).empty()) return out;
    for (std::string_view part : split(text, ',')) {
      if (part.empty()) {
        out.push_back(0);
        continue;
      }
      auto [v, good] = num(Record(std::string(part)));
      if (!good || !std::isfinite(v)) {
        if (ok) *ok = false;
        v = 0;
      }
      out.push_back(v);
    }
    return out;
  }
  auto [v, good] = num(value);
  if (!good || !std::isfinite(v)) {
    if (ok) *ok = false;
    return out;
  }
  out.push_back(v);
  return out;
}

std::optional<std::pair<std::string, CrealityJobFile>> crealityJobFile(const Record& entry, size_t maxName) {
  if (!entry.is_object()) return std::nullopt;
  std::string_view name;
  for (const char* key : {"path", "name"}) {
    const Record* v = member(entry, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      name = v->get_ref<const std::string&>();
      break;
    }
  }
  // A path longer than a path can be is no file name.
  if (name.empty() || name.size() > maxName) return std::nullopt;
  name = baseName(name);
  if (name.empty()) return std::nullopt;

  CrealityJobFile f;
  if (const Record* w = member(entry, "filamentWeight")) {
    bool ok = false;
    f.Weights = crealityNumberList(*w, &ok);
    if (!ok) f.Weights.clear();
    f.Estimate = crealityFileEstimate(*w);
  }
  if (const Record* mm = member(entry, "materialUsed")) {
    bool ok = false;
    f.Millimetres = crealityNumberList(*mm, &ok);
    if (!ok) f.Millimetres.clear();
  }
  if (const Record* m = member(entry, "match"); m && m->is_string())
    f.Match = crealityMatch(m->get_ref<const std::string&>());
  f.Colors = textList(entry, "materialColors", true);
  f.Materials = textList(entry, "material", false);

  bool anyLength = false;
  for (double mm : f.Millimetres) anyLength = anyLength || mm > 0;
  if (!f.Estimate && !anyLength && f.Match.empty()) return std::nullopt;
  return std::make_pair(std::string(name), std::move(f));
}

}  // namespace tavlo
