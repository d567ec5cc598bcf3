// Byte streams read chunk by chunk: an FTPS data connection, a local file, a string. One reader
// at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tavlo {

// A byte stream read chunk by chunk; Read() gives 0 at the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a file descriptor or a string as a ByteSource.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

}  // namespace tavlo
