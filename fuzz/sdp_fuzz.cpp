// A camera's session description: its first H.264 media, the parameter sets it announces and
// its control attributes resolved against the camera's address, which must never name another
// camera.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "camera/sdp_reader.h"
#include "camera/rtsp_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  std::string_view sdp(reinterpret_cast<const char*>(data), size);
  auto found = tavlo::findH264(sdp);
  if (!found) return 0;
  if (found->PayloadType < 0 || found->PayloadType > 127) __builtin_trap();
  const auto base = tavlo::parseRtspUrl("rtsps://192.168.1.20:322/streaming/live/1/");
  for (const auto& control : {found->Control, found->SessionControl}) {
    auto u = tavlo::resolveControl(*base, control);
    if (u && !u->SameOrigin(*base)) __builtin_trap();
    if (u && !tavlo::parseRtspUrl(u->Text())) __builtin_trap();
  }
  return 0;
}
