#include "devices/jobfiles/byte_source.h"

#include <algorithm>
#include <cstring>

#include "base/files.h"

namespace tavlo {

Result<size_t> FdSource::Read(char* buf, size_t n) { return readFromFile(fd_, buf, n); }

Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size());
  std::memcpy(buf, s_.data(), k);
  s_.remove_prefix(k);
  return k;
}

}  // namespace tavlo
