// Turns the RTP packets of one H.264 track into self-contained keyframes: payloads are
// depacketised into an access-unit buffer, and the packet with the marker bit closes the access
// unit.
//
// Lost packets never make a keyframe with a piece missing. Packets are taken in the order of
// their sequence numbers: one that comes a little early waits (up to kReorderWindow packets)
// for those before it, and a number still missing then counts as lost. An access unit touched
// by a loss (the one in progress, and the one the next packet belongs to, since the lost packets
// may have been either's), by a broken fragment, or grown past kMaxAccessUnit is dropped whole.
//
// Thread-safety: none; one per track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "camera/rtp_h264_depacketizer.h"
#include "camera/sps_cache.h"

namespace tavlo {

class RtpKeyframeAssembler {
 public:
  // An access unit is dropped at this size.
  static constexpr size_t kMaxAccessUnit = 8 << 20;
  // Packets held while an earlier one is missing; once this many wait, the missing ones count
  // as lost. What a jitter buffer gives, without delaying packets that come in order.
  static constexpr size_t kReorderWindow = 16;
  // A sequence number this far from the expected one starts the count afresh (a restarted
  // sender), whichever way it jumped.
  static constexpr int kSequenceJump = 512;

  // The newest keyframe completed by this packet (and by the packets it lets go on), when an
  // access unit holding an IDR picture closed whole (with an SPS and PPS known); nothing
  // otherwise. Packets that are no RTP or no H.264 add nothing.
  std::optional<std::string> Push(std::string_view rtpPacket);
  // Parameter sets known in advance (from a session description), as SpsCache::Seed.
  void Seed(std::span<const std::string_view> units) { cache_.Seed(units); }

 private:
  void restart(uint32_t ssrc, uint16_t seq, bool damaged);
  void lose();
  // One packet in sequence order.
  std::optional<std::string> take(const RtpPacket& p);

  RtpH264Depacketizer depay_;
  std::string unit_;
  bool damaged_ = false;  // the access unit in progress is dropped at its end
  SpsCache cache_;

  bool started_ = false;
  uint32_t ssrc_ = 0;
  uint16_t next_ = 0;                                   // the sequence number expected next
  std::vector<std::pair<uint16_t, std::string>> held_;  // early packets, as received
};

}  // namespace tavlo
