// Turns the RTP packets of one H.264 track into self-contained keyframes: payloads are
// depacketised into an access-unit buffer, and the packet with the marker bit closes the access
// unit. When that last packet is lost, the access unit runs on into the next one and both are
// judged together.
//
// Thread-safety: none; one per track.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "camera/rtp_h264_depacketizer.h"
#include "camera/sps_cache.h"

namespace tavlo {

class RtpKeyframeAssembler {
 public:
  // An access unit that never ends is dropped at this size.
  static constexpr size_t kMaxAccessUnit = 8 << 20;

  // A keyframe when this packet closes an access unit holding an IDR picture (with an SPS and
  // PPS known); nothing otherwise. Packets that are no RTP or no H.264 add nothing.
  std::optional<std::string> Push(std::string_view rtpPacket);

 private:
  RtpH264Depacketizer depay_;
  std::string unit_;
  SpsCache cache_;
};

}  // namespace tavlo
