// Filament slots of a Bambu Lab printer's filament system (its "ams" report member): which slots
// hold a spool, how a slot is named to the user, a signature that changes whenever the loaded
// filament changes, and the printer warning codes of its "hms" list.
//
// Pure functions over report values; safe from any thread. Every value comes from the printer,
// so every member may be missing or of the wrong kind: such members read as empty or zero.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/record.h"

namespace tavlo {

// Slot id -> a spool is present, from "tray_exist_bits" (hexadecimal) and the unit and tray ids
// of "ams"."ams". Empty when the bits are missing or not a hexadecimal 64-bit number.
std::map<std::string, bool> existSlots(const Record& ams);

// Slot id -> the tray carries a tag identity ("tray_uuid" not all zeros).
std::map<std::string, bool> taggedSlots(const Record& ams);

// "A1".."D4" for the first four units, "51", "52", ... beyond; "Harici" for a non-numeric id.
std::string slotLabel(const std::string& slotID, const Record& ams);

// Changes whenever the presence bits, a tray's type, colour or remaining amount, or the external
// spool changes. Only ever compared with an earlier value.
std::string amsSignature(const Record& state);

// The low 32 bits of a report number cut to a whole number; 0 for anything unreadable.
uint32_t low32(const Record& v);

struct HmsWarning {
  std::string Code;  // "%04X_%04X_%04X_%04X" of attr and code
  int Severity = 0;  // upper 16 bits of code
  uint32_t Attr = 0;  // the element's two numbers, low 32 bits
  uint32_t Value = 0;
};

// One element of the "hms" list; nullopt when both numbers are zero (nothing to report).
std::optional<HmsWarning> hmsWarning(const Record& element);

// Merges src into dst in place: objects recursively, everything else (lists, null) replaced whole.
void deepMerge(Record& dst, const Record& src);

}  // namespace tavlo
