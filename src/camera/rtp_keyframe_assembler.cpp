#include "camera/rtp_keyframe_assembler.h"

#include "camera/h264.h"

namespace tavlo {

std::optional<std::string> RtpKeyframeAssembler::Push(std::string_view rtpPacket) {
  auto packet = parseRtp(rtpPacket);
  if (!packet) return std::nullopt;
  depay_.Push(packet->Payload, unit_);
  if (unit_.size() > kMaxAccessUnit) unit_.clear();
  if (!packet->Marker) return std::nullopt;
  auto keyframe = cache_.Keyframe(splitAnnexB(unit_));
  unit_.clear();
  return keyframe;
}

}  // namespace tavlo
