#include "camera/rtp_keyframe_assembler.h"

#include <algorithm>

#include "camera/h264.h"

namespace tavlo {

namespace {

// How far `seq` lies after `expected`, with the numbers wrapping at 2^16.
int distance(uint16_t seq, uint16_t expected) { return static_cast<int16_t>(static_cast<uint16_t>(seq - expected)); }

}  // namespace

void RtpKeyframeAssembler::restart(uint32_t ssrc, uint16_t seq, bool damaged) {
  started_ = true;
  ssrc_ = ssrc;
  next_ = seq;
  held_.clear();
  unit_.clear();
  depay_.Reset();
  damaged_ = damaged;
}

void RtpKeyframeAssembler::lose() {
  unit_.clear();
  depay_.Reset();
  damaged_ = true;
}

std::optional<std::string> RtpKeyframeAssembler::take(const RtpPacket& p) {
  next_ = static_cast<uint16_t>(p.Sequence + 1);
  if (depay_.Push(p.Payload, unit_) == RtpH264Depacketizer::Outcome::kBroken) damaged_ = true;
  if (unit_.size() > kMaxAccessUnit) damaged_ = true;
  if (damaged_) unit_.clear();  // nothing of it is kept: it is dropped at its end
  if (!p.Marker) return std::nullopt;
  std::optional<std::string> keyframe;
  if (!damaged_) keyframe = cache_.Keyframe(splitAnnexB(unit_));
  unit_.clear();
  damaged_ = false;
  return keyframe;
}

std::optional<std::string> RtpKeyframeAssembler::Push(std::string_view rtpPacket) {
  auto packet = parseRtp(rtpPacket);
  if (!packet) return std::nullopt;
  if (!started_) {
    restart(packet->SSRC, packet->Sequence, false);
  } else if (packet->SSRC != ssrc_ || std::abs(distance(packet->Sequence, next_)) > kSequenceJump) {
    // Another sender, or this one started over: what was in progress is lost.
    restart(packet->SSRC, packet->Sequence, true);
  }
  const int d = distance(packet->Sequence, next_);
  if (d < 0) return std::nullopt;  // a duplicate, or too late: its place was given up
  std::optional<std::string> keyframe;
  if (d == 0) {
    keyframe = take(*packet);
  } else if (std::none_of(held_.begin(), held_.end(), [&](const auto& h) { return h.first == packet->Sequence; })) {
    held_.emplace_back(packet->Sequence, std::string(rtpPacket));
  }
  // Let go what is now in order; when too many wait, the gap before them was lost.
  for (;;) {
    auto at = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == next_; });
    if (at == held_.end()) {
      if (held_.size() < kReorderWindow) break;
      at = std::min_element(held_.begin(), held_.end(), [&](const auto& a, const auto& b) {
        return distance(a.first, next_) < distance(b.first, next_);
      });
      lose();
    }
    std::string raw = std::move(at->second);
    held_.erase(at);
    auto p = parseRtp(raw);
    if (auto k = take(*p)) keyframe = std::move(k);
  }
  return keyframe;
}

}  // namespace tavlo
