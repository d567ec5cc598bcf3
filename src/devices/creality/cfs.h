// Slots of the Creality Filament System (boxes of four slots plus an external spool holder) as a
// printer reports them in its "boxsInfo" member: the slot table, colour texts, which slots got a
// different spool, and a signature of what the phone shows of the slots.
//
// Pure functions over report values; safe from any thread. Every member may be missing or of the
// wrong kind: such members read as "", 0 or false, never as an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace tavlo {

struct CfsSlot {
  std::string ID;     // decimal (box and material id), or "ext254" for the external holder
  std::string Label;  // "CFS A1" ... or "Harici"
  bool Present = false;
  std::string Color;     // "#RRGGBB" upper case, or ""
  std::string Material;  // such as "PLA", blanks trimmed
  std::string Name;
  int64_t Percent = 0;
  bool Selected = false;

  bool operator==(const CfsSlot&) const = default;
};

// Slot id -> slot, in ascending text order of the ids.
using CfsTable = std::map<std::string, CfsSlot>;

inline constexpr const char* kExternalSlotID = "ext254";

// The most slots a table keeps: a printer takes at most four boxes of four slots plus the
// external holder. Further slots of a report are left out.
inline constexpr size_t kMaxCfsSlots = 4 * 4 + 1;

// The truncated integer of a report number; non-finite values read as 0 and huge ones are clamped
// to ±2^53, so that any further arithmetic stays well inside int64.
int64_t truncNum(double v);
// truncNum of `num(v)`: 0 for anything unreadable.
int64_t truncNum(const Record& v);

// The part before the first ",", trimmed, one leading "#" dropped, of seven characters the first
// dropped (the K2 sends "#0RRGGBB"); six characters give "#" + them in upper case, else "".
std::string cfsColor(std::string_view raw);

// The slot table of one "boxsInfo" object (possibly empty).
CfsTable parseCFS(const Record& boxsInfo);

// Present slots of `cur` that exist in `prev` and were empty there, or hold another colour or
// material (letter case ignored). Slots new to `cur` are not reported. Sorted by id as text.
std::vector<CfsSlot> cfsChanges(const CfsTable& prev, const CfsTable& cur);

// "|id:present:material:color:percent:selected" for every slot in id order; "" for no slots.
std::string cfsSignature(const CfsTable& table);

}  // namespace tavlo
