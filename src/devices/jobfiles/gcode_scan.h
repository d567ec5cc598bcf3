// The filament use of a job estimated from its G-code: a streaming scan of the extrusion moves
// per tool (absolute and relative E, G92 resets, tool changes) and the slicer's header lines.
// Pure functions over a ByteSource; safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devices/jobfiles/byte_source.h"
#include "devices/jobfiles/slice_info.h"

namespace tavlo {

// What a G-code scan gathers.
struct GcodeStats {
  double TotalG = 0;                 // "; total filament weight [g]" header, 0 when absent
  std::vector<std::string> Colours;  // "; filament_colour =" by tool
  std::vector<std::string> Types;    // "; filament_type =" by tool
  std::map<int, double> EPerTool;    // net extruded length in mm per tool
};

inline constexpr size_t kGcodeLineLimit = 4'194'304;   // longer lines end the scan

// How the scan finds lines and extrusion words. kAuto takes the widest vector instructions the
// processor offers; the others force one way, so tests, the fuzz target and the benchmark can
// check that every way gives the same bits. kLines reads line by line without bit masks.
enum class GcodeScanPath { kAuto, kLines, kScalar, kSse2, kAvx2, kAvx512 };
// Whether this build and processor can take `path` (kAuto, kLines and kScalar always can).
bool gcodeScanPathAvailable(GcodeScanPath path);

// Streaming scan: never holds more than one line (at most 4 MiB) of the file. Fails only with
// the stream's read error; a line that is too long ends the scan with what was gathered. A path
// that is not available is taken as kAuto.
Result<GcodeStats> parseGcode(ByteSource& in, GcodeScanPath path = GcodeScanPath::kAuto);
// The value of the first word after the command that begins with `letter`.
std::optional<double> gcodeArg(std::string_view line, char letter);
std::optional<SliceInfo> toSliceInfo(const GcodeStats& stats);

}  // namespace tavlo
