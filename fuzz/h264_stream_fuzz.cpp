// What a camera sends as H.264: the input is read twice. As RTP packets, each behind a two-byte
// big-endian length, pushed in order into one keyframe assembler (depacketiser, access units,
// SPS/PPS cache); and as one Annex B byte stream, split at its start codes and handed to a
// parameter-set cache as one access unit. Every keyframe that comes out must start with a start
// code and hold an IDR picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "camera/h264.h"
#include "camera/rtp_keyframe_assembler.h"
#include "camera/sps_cache.h"

namespace {

using namespace tavlo;

void checkKeyframe(const std::string& k) {
  if (k.compare(0, 4, std::string_view("\0\0\0\1", 4)) != 0) std::abort();
  bool idr = false;
  for (auto u : splitAnnexB(k)) idr = idr || nalType(u) == kNalIDR;
  if (!idr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  std::string_view in(reinterpret_cast<const char*>(data), size);

  RtpKeyframeAssembler assembler;
  for (std::string_view rest = in; rest.size() >= 2;) {
    size_t len = static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1]);
    rest.remove_prefix(2);
    len = std::min(len, rest.size());
    if (auto k = assembler.Push(rest.substr(0, len))) checkKeyframe(*k);
    rest.remove_prefix(len);
  }

  std::vector<std::string_view> units = splitAnnexB(in);
  SpsCache cache;
  cache.Seed(units);
  if (auto k = cache.Keyframe(units)) checkKeyframe(*k);
  return 0;
}
