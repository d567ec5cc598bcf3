#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/wide_windows.h"

namespace tavlo {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A link (a reparse point) or a folder at the name is never read or written through.
bool plainFile(HANDLE h) {
  // Judged from the open handle, not the name, so the answer holds for the file that is then read
  // or written. It can see a link only when the handle was opened with
  // FILE_FLAG_OPEN_REPARSE_POINT. GetFileType comes first to turn away pipes and consoles.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// What a program that holds a file open without sharing it causes, for as long as it holds it
// (a file deleted while open stays "pending" and refuses access too).
bool heldByAnother(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
}

// Runs `step` (true on success) again while it fails with heldByAnother, for kReplaceRetryFor at
// most, with growing pauses. ERROR_SUCCESS, or the last error.
template <class Step>
DWORD whileHeld(Step step) {
  auto until = std::chrono::steady_clock::now() + kReplaceRetryFor;
  for (auto pause = std::chrono::milliseconds(10);; pause = std::min(pause * 2, std::chrono::milliseconds(250))) {
    if (step()) return ERROR_SUCCESS;
    DWORD e = GetLastError();
    if (!heldByAnother(e) || std::chrono::steady_clock::now() + pause > until) return e;
    Sleep(static_cast<DWORD>(pause.count()));
  }
}

}  // namespace

bool replaceFile(const std::string& from, const std::string& to, std::string* why) {
  std::wstring f = widen(from), t = widen(to);
  DWORD e = whileHeld([&] { return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; });
  if (e != ERROR_SUCCESS && why) *why = windowsErrorText(e);
  return e == ERROR_SUCCESS;
}

bool writeFileAtomic(const std::string& path, const std::string& text, bool durable) {
  std::wstring tmp = widen(path + ".tmp");
  // A leftover (or planted) temporary name goes first; CREATE_NEW then refuses anything that
  // appeared under it meanwhile. The file takes the data folder's owner-only access list.
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD e = whileHeld([&] {
    DeleteFileW(tmp.c_str());
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  if (h == INVALID_HANDLE_VALUE) {
    logf("%s yazılamadı: %s", path.c_str(), windowsErrorText(e).c_str());
    return false;
  }
  bool ok = true;
  for (size_t off = 0; ok && off < text.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - off, 1 << 30));
    DWORD n = 0;
    ok = WriteFile(h, text.data() + off, chunk, &n, nullptr) && n > 0;
    off += n;
  }
  if (ok && durable && !FlushFileBuffers(h)) ok = false;
  if (!CloseHandle(h)) ok = false;
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return false;
  }
  // Replacing the name replaces a link standing there, never what it points at.
  std::wstring target = widen(path);
  e = whileHeld([&] {
    return MoveFileExW(tmp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0)) != 0;
  });
  if (e != ERROR_SUCCESS) {
    DeleteFileW(tmp.c_str());
    logf("%s yerine yazılamadı, eski hâli kaldı: %s", path.c_str(), windowsErrorText(e).c_str());
    return false;
  }
  return true;
}

std::optional<std::string> readFileBounded(const std::string& path, size_t limit, bool* truncated) {
  if (truncated) *truncated = false;
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  if (!plainFile(h)) {
    CloseHandle(h);
    return std::nullopt;
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    // ReadFile reports the end of a file as a success with 0 bytes.
    if (n == 0) break;
    size_t room = limit - out.size();
    if (n > room) {
      out.append(buf, room);
      if (truncated) *truncated = true;
      break;
    }
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

std::FILE* openAppendOwnerOnly(const std::string& path, int64_t* size) {
  // Others may read and rename it meanwhile (a log viewer, the rotation of another copy).
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER len{};
  if (!plainFile(h)) {
    CloseHandle(h);
    return nullptr;
  }
  *size = GetFileSizeEx(h, &len) ? len.QuadPart : 0;
  // From here the descriptor owns the handle, so a failure below calls _close and not CloseHandle.
  // _O_BINARY keeps line ends as they are given.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (!f) _close(fd);
  return f;
}

std::optional<int64_t> rewriteFileTail(const std::string& path, int64_t size, size_t tailLength,
                                       const std::function<std::optional<std::string>(std::string_view)>& edit) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<int64_t> result;
  LARGE_INTEGER length{};
  std::string tail(tailLength, '\0');
  const int64_t at = size - int64_t(tailLength);
  auto placed = [&](int64_t offset) {
    OVERLAPPED o{};
    o.Offset = DWORD(uint64_t(offset) & 0xffffffffu);
    o.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    return o;
  };
  DWORD n = 0;
  OVERLAPPED readAt = placed(at);
  if (plainFile(h) && GetFileSizeEx(h, &length) && length.QuadPart == size && at >= 0 && tailLength < (1u << 20) &&
      ReadFile(h, tail.data(), DWORD(tailLength), &n, &readAt) && n == tailLength) {
    if (std::optional<std::string> text = edit(tail); text && text->size() < (1u << 30)) {
      OVERLAPPED writeAt = placed(at);
      if (WriteFile(h, text->data(), DWORD(text->size()), &n, &writeAt) && n == text->size()) {
        result = at + int64_t(text->size());
      } else {
        // Cutting back needs no room, and the old tail goes where its bytes already were.
        LARGE_INTEGER end{};
        end.QuadPart = size;
        if (SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) SetEndOfFile(h);
        OVERLAPPED restoreAt = placed(at);
        WriteFile(h, tail.data(), DWORD(tailLength), &n, &restoreAt);
      }
    }
  }
  CloseHandle(h);
  return result;
}

std::vector<std::string> listFolderFiles(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(widen(folder + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    names.push_back(narrow(fd.cFileName));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

bool removeFile(const std::string& path) {
  return DeleteFileW(widen(path).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

Result<int> openRegularFile(const std::string& path) {
  // Opened without the reparse flag, so a link is followed and the checks below judge its target.
  HANDLE h =
      CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(path + ": " + windowsErrorText(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return fail(path + ": düzenli bir dosya değil");
  }
  // The descriptor takes over the handle, so closeFile releases both.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return fail(path + ": açılamadı");
  }
  return fd;
}

void closeFile(int fd) { _close(fd); }

Result<size_t> readFromFile(int fd, char* buf, size_t n) {
  // _read returns an int, so a request is cut to 1 GiB to keep the count positive; a caller that
  // asked for more gets a short read and calls again.
  int k = _read(fd, buf, unsigned(std::min<size_t>(n, 1 << 30)));
  if (k < 0) return fail(std::strerror(errno));
  return static_cast<size_t>(k);
}

}  // namespace tavlo
