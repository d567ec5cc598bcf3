// Whole-file reads and writes of the hub's own files in the data folder. Neither follows a
// symbolic link at the final name: the folder may sit in a shared place, and a planted link must
// not make the hub read or overwrite some other file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tavlo {

// Writes `text` to path + ".tmp" (created 0600, exclusively: whatever stands under that name,
// a link too, is removed first and never written through) and renames it over `path`. On any
// failure the old file stays as it was and false is returned. `durable` also syncs the data
// before the rename, for files whose loss after a power cut matters more than the time it takes.
bool writeFileAtomic(const std::string& path, const std::string& text, bool durable);

// Reads at most `limit` bytes of the regular file `path`; a link, a folder, a FIFO or a device
// reads as nullopt, like a missing file. `truncated` (when given) tells whether the file held more.
std::optional<std::string> readFileBounded(const std::string& path, size_t limit, bool* truncated = nullptr);

}  // namespace tavlo
