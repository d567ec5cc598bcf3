// What a Creality printer's file list ("retGcodeFileInfo2") says about one job file, and which
// filament-system slot feeds each of its filaments: the file's "match" text
// ("T1A=T1D T1B=T1A ...", filament by position on the left, slot on the right) or the "colorMatch"
// list of the box information while the job runs.
//
// Pure functions over report values; safe from any thread. Lists are cut at kMaxFileFilaments
// entries, texts at kMaxFileText bytes, so one entry's size is bounded whatever the printer sends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace tavlo {

// Four boxes of four slots feed at most 16 filaments; twice that leaves room for odd files.
inline constexpr size_t kMaxFileFilaments = 32;
inline constexpr size_t kMaxFileText = 64;  // one colour or material text

// Filament i of the file (from 0) is fed by slot Slot.
struct FilamentSlot {
  size_t Filament = 0;
  std::string Slot;

  bool operator==(const FilamentSlot&) const = default;
};

struct CrealityJobFile {
  std::optional<double> Estimate;      // grams of the whole file (the weights summed)
  std::vector<double> Weights;         // grams per filament, in the file's order; 0 where unreadable
  std::vector<double> Millimetres;     // per filament
  std::vector<std::string> Colors;     // per filament, "#RRGGBB" or ""
  std::vector<std::string> Materials;  // per filament
  std::vector<FilamentSlot> Match;     // from "match"

  // The heap bytes the entry holds beyond its own size (for the file table's byte bound).
  size_t Bytes() const;
};

// The slot id of a slot name "T" + box id + letter A-D ("T1A" is box 1's material 0, slot id
// "0"; "T2C" is slot id "6"), as the box information numbers them; box 0 is the external spool
// holder ("ext254"). nullopt for anything else.
std::optional<std::string> crealitySlotID(std::string_view name);

// The pairs of a "match" text; pairs that do not read are skipped, a filament named twice keeps
// its first slot.
std::vector<FilamentSlot> crealityMatch(std::string_view text);

// The slots of a box information's "colorMatch" list, in the listed order (entries by "boxId" and
// "materialId", else by their "id" name; box 0 is the external holder); at most kMaxFileFilaments.
std::vector<std::string> crealityColorMatch(const Record& colorMatch);

// The file's name (the part after the last "/" of its "path", else of its "name") and what the
// entry says of it; nullopt when it has no name or says nothing usable (no weight, length or
// match). Names longer than `maxName` bytes give nullopt.
std::optional<std::pair<std::string, CrealityJobFile>> crealityJobFile(const Record& entry, size_t maxName);

// A file-list entry that crealityJobFile reads back as `f` (for keeping it beside a run).
Record crealityJobFileEntry(std::string_view name, const CrealityJobFile& f);

// The estimate in grams of one file-list entry's "filamentWeight": a number or numeric text, or a
// text of comma-separated numbers (one per material) summed. nullopt unless finite and above 0.
std::optional<double> crealityFileEstimate(const Record& filamentWeight);

// Numbers of a list text ("29.15, 40.63" or a single number or numeric text), at most
// kMaxFileFilaments; empty or unreadable parts read as 0. `ok` is false when a part is not a
// finite number (an empty part is fine).
std::vector<double> crealityNumberList(const Record& value, bool* ok = nullptr);

}  // namespace tavlo
