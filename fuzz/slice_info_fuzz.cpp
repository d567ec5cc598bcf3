// 3MF slice information: the ZIP archive and the XML of Metadata/slice_info.config inside it.
// The first input byte chooses: even, the rest is a whole archive; odd, the rest is the XML,
// stored into a one-entry archive here so mutations reach the XML reader instead of breaking the
// archive's checksums. The plate asked for comes from the same byte.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/jobfiles/slice_info.h"

namespace {

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A ZIP holding one stored (uncompressed) entry.
std::string storedZip(std::string_view name, std::string_view body) {
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  const auto size = static_cast<uint32_t>(body.size());
  std::string z;
  put32(z, 0x04034b50);
  put16(z, 20);
  put16(z, 0);
  put16(z, 0);  // stored
  put16(z, 0);
  put16(z, 0x21);
  put32(z, crc);
  put32(z, size);
  put32(z, size);
  put16(z, static_cast<uint32_t>(name.size()));
  put16(z, 0);
  z += name;
  z += body;
  const auto central = static_cast<uint32_t>(z.size());
  put32(z, 0x02014b50);
  put16(z, 20);
  put16(z, 20);
  put16(z, 0);
  put16(z, 0);
  put16(z, 0);
  put16(z, 0x21);
  put32(z, crc);
  put32(z, size);
  put32(z, size);
  put16(z, static_cast<uint32_t>(name.size()));
  put16(z, 0);
  put16(z, 0);
  put16(z, 0);
  put16(z, 0);
  put32(z, 0);
  put32(z, 0);
  z += name;
  const auto centralSize = static_cast<uint32_t>(z.size()) - central;
  put32(z, 0x06054b50);
  put16(z, 0);
  put16(z, 0);
  put16(z, 1);
  put16(z, 1);
  put32(z, centralSize);
  put32(z, central);
  put16(z, 0);
  return z;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const int plate = (mode >> 1) % 4;  // 0 (none named), 1, 2, 3
  std::string archive = (mode & 1) ? storedZip("Metadata/slice_info.config", rest) : std::string(rest);
  if (auto info = tavlo::parseSliceInfo(archive, plate)) {
    (void)tavlo::sliceInfoRecord(*info).dump(-1, ' ', false, tavlo::Record::error_handler_t::replace);
  }
  return 0;
}
