// Job files of a Bambu Lab printer: the job's 3MF archive (its slice information lists the planned
// grams and metres per filament) or, failing that, its G-code (filament use estimated from the
// extrusion moves), both fetched over FTPS. Also the mapping of job filaments to printer slots.
//
// Stateless and blocking: the downloads run on a background task (fetchSlice), each opens, uses
// and closes its own connection. Everything here is safe to call from several threads at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "devices/jobfiles/ftps_conn.h"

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

// What a G-code scan gathers.
struct gcodeStats {
  double totalG = 0;                 // "; total filament weight [g]" header, 0 when absent
  std::vector<std::string> colours;  // "; filament_colour =" by tool
  std::vector<std::string> types;    // "; filament_type =" by tool
  std::map<int, double> ePerTool;    // net extruded length in mm per tool
};

inline constexpr size_t kSliceInfoLimit = 52'428'800;  // 50 MiB of slice_info.config
inline constexpr size_t kGcodeLineLimit = 4'194'304;   // longer lines end the scan

// The job's 3MF archive from the printer, or none (a missing file is not an error; connection,
// login and transfer errors are logged). `opts` carries the port (990) and time limits.
std::optional<std::string> DownloadJob3MF(const std::string& ip, const std::string& accessCode,
                                          const std::string& jobName, const std::string& jobFile,
                                          const FtpsOptions& opts = {});
std::vector<std::string> candidatePaths(std::string_view jobName, std::string_view jobFile);
// The number after "plate_" in the job file; -1 when there is none.
int PlateIndex(std::string_view jobFile);
// The chosen plate's filament use from the archive's Metadata/slice_info.config, or none.
std::optional<SliceInfo> ParseSliceInfo(std::string_view archive, int plate);

// The job's filament use estimated from its G-code on the printer, or none. Logs nothing.
std::optional<SliceInfo> DownloadJobGcodeStats(const std::string& ip, const std::string& accessCode,
                                               const std::string& jobFile,
                                               const FtpsOptions& opts = {});
std::vector<std::string> gcodeCandidates(std::string_view jobFile);
// Streaming scan: never holds more than one line (at most 4 MiB) of the file. Fails only with
// the stream's read error; a line that is too long ends the scan with what was gathered.
Result<gcodeStats> parseGcode(ByteSource& in);
// The value of the first word after the command that begins with `letter`.
std::optional<double> gcodeArg(std::string_view line, char letter);
std::optional<SliceInfo> toSliceInfo(const gcodeStats& stats);

// Slot id of one element of a job's filament mapping: "" (not mapped), "ext254" or a number.
std::string TrayIDFromMapping(long long v);

// A local .3mf or .gcode analysed as a printer's would be; the error says why nothing came out.
Result<SliceInfo> AnalyzeJobFile(const std::string& path, int plate);
// {"totalGrams", "filaments": [{"index","material","colorHex","grams","meters"}]}
Record SliceInfoRecord(const SliceInfo& s);

// Reads a file descriptor or a string as a ByteSource.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view s) : s_(s) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

}  // namespace tavlo
