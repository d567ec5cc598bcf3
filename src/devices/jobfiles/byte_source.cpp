#include "devices/jobfiles/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavlo {

Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size());
  std::memcpy(buf, s_.data(), k);
  s_.remove_prefix(k);
  return k;
}

}  // namespace tavlo
