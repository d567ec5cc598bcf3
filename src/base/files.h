// Whole-file reads and writes of the hub's own files in the data folder. Neither follows a
// symbolic link at the final name: the folder may sit in a shared place, and a planted link must
// not make the hub read or overwrite some other file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo {

// On Windows another program (an antivirus scanner, the search indexer, a backup) may hold one
// of the hub's files open for a moment without letting it be replaced: a replacement is tried
// again for this long before it counts as failed.
inline constexpr std::chrono::milliseconds kReplaceRetryFor{2000};

// Writes `text` to path + ".tmp" (created 0600, exclusively: whatever stands under that name,
// a link too, is removed first and never written through) and renames it over `path`. On any
// failure the old file stays as it was and false is returned; on Windows the failure is logged
// with the system's reason, after the tries of kReplaceRetryFor. `durable` also syncs the data
// before the rename, for files whose loss after a power cut matters more than the time it takes.
bool writeFileAtomic(const std::string& path, const std::string& text, bool durable);

// Renames `from` to `to`, replacing a file that stands there (the C library's rename does not on
// Windows; there it is tried for kReplaceRetryFor while another program holds a file). False
// when it could not, with the system's reason in `why` when given. Logs nothing: the log's own
// rotation uses it.
bool replaceFile(const std::string& from, const std::string& to, std::string* why = nullptr);

// Reads at most `limit` bytes of the regular file `path`; a link, a folder, a FIFO or a device
// reads as nullopt, like a missing file. `truncated` (when given) tells whether the file held more.
std::optional<std::string> readFileBounded(const std::string& path, size_t limit, bool* truncated = nullptr);

// The names of the regular files in `folder` (no folders, no links), in no set order; empty when
// the folder is missing or unreadable.
std::vector<std::string> listFolderFiles(const std::string& folder);

// Removes the file at `path` (a link there is removed itself, never what it points at). True
// when nothing stands under the name afterwards.
bool removeFile(const std::string& path);

// Opens `path` for appending, created for the current user only when missing, never through a
// link at that name; `size` gets its current length. nullptr when it cannot be opened.
std::FILE* openAppendOwnerOnly(const std::string& path, int64_t* size);

// Rewrites the end of the regular file `path` in place (never through a link), only when it is
// exactly `size` bytes long: `edit` gets its last `tailLength` bytes and gives the text that
// replaces them, or nullopt to leave the file alone. The file's new length, or nullopt when
// nothing was written or the write fell short; a write that fell short (a full disk) is undone,
// so the file then reads as it did before.
std::optional<int64_t> rewriteFileTail(const std::string& path, int64_t size, size_t tailLength,
                                       const std::function<std::optional<std::string>(std::string_view)>& edit);

// Opens the regular file `path` for reading as a descriptor for FdSource (and closeFile); a
// FIFO, a device or a folder is refused without waiting on it.
Result<int> openRegularFile(const std::string& path);
// Up to `n` bytes from such a descriptor; 0 at its end.
Result<size_t> readFromFile(int fd, char* buf, size_t n);
void closeFile(int fd);

}  // namespace tavlo
