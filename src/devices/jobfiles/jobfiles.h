// Job files of a Bambu Lab printer: where the job's 3MF archive (slice_info.h) or, failing that,
// its G-code (gcode_scan.h) lies on the printer, and their download over FTPS (ftps_conn.h); the
// same analysis for a local file.
//
// Stateless and blocking: the downloads run on a background task (the monitor's job analysis),
// each opens, uses and closes its own connection. Everything here is safe to call from several
// threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "devices/jobfiles/ftps_conn.h"
#include "devices/jobfiles/gcode_scan.h"
#include "devices/jobfiles/slice_info.h"

namespace tavlo {

// The job's 3MF archive from the printer, or none (a missing file is not an error; connection,
// login and transfer errors are logged). `opts` carries the port (990) and time limits.
std::optional<std::string> downloadJob3MF(const std::string& ip, const std::string& accessCode,
                                          const std::string& jobName, const std::string& jobFile,
                                          const FtpsOptions& opts = {});
std::vector<std::string> candidatePaths(std::string_view jobName, std::string_view jobFile);
// The number after "plate_" in the job file; -1 when there is none.
int plateIndex(std::string_view jobFile);

// The job's filament use estimated from its G-code on the printer, or none. Logs nothing.
std::optional<SliceInfo> downloadJobGcodeStats(const std::string& ip, const std::string& accessCode,
                                               const std::string& jobFile,
                                               const FtpsOptions& opts = {});
std::vector<std::string> gcodeCandidates(std::string_view jobFile);

// A local .3mf or .gcode analysed as a printer's would be; the error says why nothing came out.
Result<SliceInfo> analyzeJobFile(const std::string& path, int plate);

}  // namespace tavlo
