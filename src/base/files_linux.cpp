#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavlo {

bool replaceFile(const std::string& from, const std::string& to, std::string* why) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (why) *why = std::strerror(errno);
  return false;
}

bool writeFileAtomic(const std::string& path, const std::string& text, bool durable) {
  std::string tmp = path + ".tmp";
  // A leftover (or planted) temporary name goes first; O_EXCL then refuses anything that
  // appeared under it meanwhile instead of writing through it.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  bool ok = true;
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename does, or a power cut could leave the new name
  // on an incomplete file.
  if (ok && durable && ::fsync(fd) != 0) ok = false;
  // Some file systems report a delayed write error only at close, so its result counts as well.
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> readFileBounded(const std::string& path, size_t limit, bool* truncated) {
  if (truncated) *truncated = false;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // out never grows past limit, so this cannot wrap. With limit 100000 and full reads of a
    // larger file, the first round adds 65536 bytes and the second has room for 34464. A file of
    // exactly limit bytes ends at n == 0 and is not marked as truncated.
    size_t room = limit - out.size();
    if (static_cast<size_t>(n) > room) {
      out.append(buf, room);
      if (truncated) *truncated = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::FILE* openAppendOwnerOnly(const std::string& path, int64_t* size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // On success the stream owns fd and fclose closes it; only a failed fdopen leaves it to be
  // closed here.
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  struct stat st{};
  *size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return f;
}

std::optional<int64_t> rewriteFileTail(const std::string& path, int64_t size, size_t tailLength,
                                       const std::function<std::optional<std::string>(std::string_view)>& edit) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<int64_t> result;
  struct stat st{};
  std::string tail(tailLength, '\0');
  const off_t at = off_t(size) - off_t(tailLength);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size && at >= 0 &&
      ::pread(fd, tail.data(), tailLength, at) == ssize_t(tailLength)) {
    if (std::optional<std::string> text = edit(tail)) {
      if (::pwrite(fd, text->data(), text->size(), at) == ssize_t(text->size())) {
        result = at + int64_t(text->size());
      } else {
        // Cutting back needs no room, and the old tail goes where its bytes already were.
        (void)!::ftruncate(fd, off_t(size));
        (void)!::pwrite(fd, tail.data(), tailLength, at);
      }
    }
  }
  ::close(fd);
  return result;
}

std::vector<std::string> listFolderFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st{};
    if (name == "." || name == ".." || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

Result<int> openRegularFile(const std::string& path) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; only a regular file is read
  // (a FIFO or a device would never end).
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the reason is kept first.
    int err = errno;
    ::close(fd);
    return fail(path + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + ": düzenli bir dosya değil");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void closeFile(int fd) { ::close(fd); }

Result<size_t> readFromFile(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd, buf, n);
    // 0 is a result, the end of the file, not an error; only an interrupted read is tried again.
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

}  // namespace tavlo
