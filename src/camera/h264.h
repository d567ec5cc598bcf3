// H.264 byte-stream helpers shared by the camera streams.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavlo {

// NAL unit types the keyframe assembly looks at.
inline constexpr int kNalIDR = 5;
inline constexpr int kNalSPS = 7;
inline constexpr int kNalPPS = 8;
inline constexpr int kNalAUD = 9;

// The type of a NAL unit: the low five bits of its first byte; -1 for an empty unit.
inline int nalType(std::string_view unit) {
  return unit.empty() ? -1 : static_cast<uint8_t>(unit[0]) & 0x1f;
}

// Cuts an Annex B byte stream at its 3- and 4-byte start codes. Bytes before the first start code
// are dropped, two adjacent start codes give an empty unit, and input without a start code gives
// no units. The units are views into `b`.
std::vector<std::string_view> splitAnnexB(std::string_view b);

}  // namespace tavlo
