/*
 * Turns the printer's box report into a slot table, then compares or flattens such tables.
 * parseCFS reads the boxes, orders them by id and fills each slot through the tolerant member
 * readers, cfsColor and truncNum. The resulting table feeds cfsChanges, which needs an earlier
 * table as well, and cfsSignature, whose text callers compare with the last one. No state is kept
 * between calls.
 */
#include "devices/creality/cfs.h"

#include <algorithm>
#include <cmath>

#include "base/casefold.h"
#include "base/text.h"

namespace tavlo {
namespace {

constexpr double kIntLimit = 9007199254740992.0;  // 2^53

std::string textMember(const Record& obj, std::string_view key) {
  const Record* m = member(obj, key);
  if (!m || !m->is_string()) return "";
  return std::string(trim(m->get_ref<const std::string&>()));
}

int64_t intMember(const Record& obj, std::string_view key) {
  const Record* m = member(obj, key);
  return m ? truncNum(*m) : 0;
}

// Raw points into the report given to parseCFS, so a Box must not outlive that record.
struct Box {
  int64_t ID = 0;
  int64_t Type = 0;
  const Record* Raw = nullptr;
};

}  // namespace

int64_t truncNum(double v) {
  if (!std::isfinite(v)) return 0;
  // Clamping has to come before the cast: converting a double outside int64's range is undefined
  // behaviour.
  v = std::trunc(v);
  if (v > kIntLimit) return static_cast<int64_t>(kIntLimit);
  if (v < -kIntLimit) return -static_cast<int64_t>(kIntLimit);
  return static_cast<int64_t>(v);
}

int64_t truncNum(const Record& v) { return truncNum(num(v).first); }

std::string cfsColor(std::string_view raw) {
  std::string_view s = raw.substr(0, raw.find(','));
  s = trim(s);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // "#0ff8800" arrives here as "0ff8800" and ends as "#FF8800".
  if (s.size() == 7) s.remove_prefix(1);
  if (s.size() != 6) return "";
  std::string out = "#";
  for (char c : s) out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return out;
}

CfsTable parseCFS(const Record& boxsInfo) {
  std::vector<Box> boxes;
  if (const Record* list = member(boxsInfo, "materialBoxs"); list && list->is_array()) {
    for (const Record& b : *list) {
      if (!b.is_object()) continue;
      boxes.push_back({intMember(b, "id"), intMember(b, "type"), &b});
    }
  }
  // Stable, so boxes with equal ids (a missing id reads as 0) keep the report's order and their
  // letters.
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.ID < b.ID; });

  CfsTable table;
  int64_t k = 0;
  for (const Box& box : boxes) {
    const bool external = box.Type == 1;
    std::string letter;
    // The letter follows the box's position among the non-external ones, not its id: boxes 1 and 3
    // alone become A and B. A fifth box gets "5".
    if (!external) letter = k < 4 ? std::string(1, "ABCD"[k]) : std::to_string(k + 1);
    if (const Record* mats = member(*box.Raw, "materials"); mats && mats->is_array()) {
      for (const Record& m : *mats) {
        if (!m.is_object()) continue;
        const int64_t mid = intMember(m, "id");
        CfsSlot s;
        if (const Record* c = member(m, "color"); c && c->is_string()) s.Color = cfsColor(c->get_ref<const std::string&>());
        s.Material = textMember(m, "type");
        s.Name = textMember(m, "name");
        s.Percent = intMember(m, "percent");
        s.Selected = intMember(m, "selected") == 1;
        s.Present = intMember(m, "state") == 1;
        if (external) {
          // The external holder counts as loaded only when a material or colour is known too.
          s.Present = s.Present && (!s.Material.empty() || !s.Color.empty());
          s.ID = kExternalSlotID;
          s.Label = "Harici";
        } else {
          // Box 2, material 3 gives 3 + 4 * 1 = "7". The max keeps box id 0 from a negative
          // offset.
          s.ID = std::to_string(mid + 4 * std::max<int64_t>(box.ID - 1, 0));
          s.Label = "CFS " + letter + std::to_string(mid + 1);
        }
        // However many slots one message lists, the table (and the events of one message) stay
        // within what a printer can have.
        if (table.size() >= kMaxCfsSlots && !table.contains(s.ID)) continue;
        // A repeated id overwrites the earlier slot.
        table[s.ID] = std::move(s);
      }
    }
    if (!external) ++k;
  }
  return table;
}

std::vector<CfsSlot> cfsChanges(const CfsTable& prev, const CfsTable& cur) {
  std::vector<CfsSlot> out;
  for (const auto& [id, s] : cur) {
    if (!s.Present) continue;
    auto old = prev.find(id);
    // Without an earlier state there is nothing to compare, so a newly listed slot raises no
    // change.
    if (old == prev.end()) continue;
    const CfsSlot& o = old->second;
    if (!o.Present || !equalFold(o.Color, s.Color) || !equalFold(o.Material, s.Material)) out.push_back(s);
  }
  return out;  // the table's order is already ascending by id text
}

std::string cfsSignature(const CfsTable& table) {
  std::string out;
  for (const auto& [id, s] : table) {
    // Name and Label are left out, so a change in those alone yields the same signature.
    out += "|" + s.ID + ":" + (s.Present ? "true" : "false") + ":" + s.Material + ":" + s.Color + ":" +
           std::to_string(s.Percent) + ":" + (s.Selected ? "true" : "false");
  }
  return out;
}

}  // namespace tavlo
