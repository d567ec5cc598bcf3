// What a chamber camera sends after the login, handed to the frame reader in pieces whose sizes
// come from the input's first byte. Every picture that comes out is whole (its header's length,
// within the limit) and the bytes are used up exactly, up to a bad header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "camera/chamber_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  const char* in = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  ChamberFrameReader r;
  size_t at = 0, expect = 0;
  while (at < n) {
    std::span<char> space = r.Space();
    if (space.empty()) break;  // bad: nothing more is read
    size_t take = std::min({piece, space.size(), n - at});
    std::copy_n(in + at, take, space.data());
    at += take;
    switch (r.Commit(take)) {
      case ChamberFrameReader::Step::kPicture: {
        std::string p = r.Take();
        if (p.empty() || p.size() > kChamberMaxFrame) std::abort();
        expect += kChamberHeaderSize + p.size();
        break;
      }
      case ChamberFrameReader::Step::kBad:
        if (!r.Space().empty() || r.Commit(1) != ChamberFrameReader::Step::kBad) std::abort();
        return 0;
      case ChamberFrameReader::Step::kMore: break;
    }
  }
  if (expect > at) std::abort();
  return 0;
}
