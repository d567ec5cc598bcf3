// Whole-file writes that never leave a half-written file in place of a good one.
#pragma once

#include <string>

namespace tavlo {

// Writes `text` to path + ".tmp" (created 0600) and renames it over `path`. On any failure the
// old file stays as it was and false is returned. `durable` also syncs the data before the
// rename, for files whose loss after a power cut matters more than the time it takes.
bool writeFileAtomic(const std::string& path, const std::string& text, bool durable);

}  // namespace tavlo
