// A job's filament use (SliceInfo) and where it comes from in a 3MF archive: the planned grams
// and metres per filament of the chosen plate in Metadata/slice_info.config. Also the mapping of
// job filaments to printer slots. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace tavlo {

struct SliceFilament {
  int Index = 0;         // the filament's number in the job, from 1
  std::string Material;  // as the file names it, such as "PLA"
  std::string ColorHex;  // as the file writes it
  double Grams = 0;
  double Meters = 0;
};

// Filament use of one job.
struct SliceInfo {
  double TotalGrams = 0;
  // In file order (slice information) or ascending tool order (G-code).
  std::vector<SliceFilament> Filaments;
};

inline constexpr size_t kSliceInfoLimit = 52'428'800;  // 50 MiB of slice_info.config

// The chosen plate's filament use from the archive's Metadata/slice_info.config, or none.
std::optional<SliceInfo> parseSliceInfo(std::string_view archive, int plate);

// Slot id of one element of a job's filament mapping: "" (not mapped), "ext254" or a number.
std::string trayIDFromMapping(long long v);

// {"totalGrams", "filaments": [{"index","material","colorHex","grams","meters"}]}
Record sliceInfoRecord(const SliceInfo& s);
// The other way round; nullopt for a record not of that shape.
std::optional<SliceInfo> sliceInfoFromRecord(const Record& r);

}  // namespace tavlo
