// H.264 over RTP (RFC 6184, packetization modes 0 and 1): single NAL unit packets, STAP-A
// aggregates and FU-A fragments become Annex B output with a 4-byte start code before each
// completed NAL unit. Also reads the fixed RTP header (RFC 3550).
//
// Thread-safety: none; one depacketiser per track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

struct RtpPacket {
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t Sequence = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::string_view Payload;  // a view into the packet
};

// The header fields and payload of an RTP packet (CSRCs, header extension and padding skipped);
// nothing when it is too short or not version 2.
std::optional<RtpPacket> parseRtp(std::string_view packet);

class RtpH264Depacketizer {
 public:
  // A NAL unit being reassembled from fragments is dropped past this size, all of it.
  static constexpr size_t kMaxUnit = 8 << 20;

  enum class Outcome {
    kOk,          // whatever the payload completes was appended (maybe nothing yet)
    kUnreadable,  // the payload cannot be depacketised: nothing appended, nothing else changes
    // A NAL unit lost part of itself: a fragment without its start (or of another unit than the
    // one begun), a unit left without its end, a unit past kMaxUnit. Nothing of it is appended;
    // the access unit it belongs to is damaged.
    kBroken,
  };

  // Appends the NAL units this payload completes to `out`. Unreadable: too short, a forbidden
  // bit, a packet type H.264 over RTP in these modes does not use, an aggregate whose sizes
  // overrun it.
  Outcome Push(std::string_view payload, std::string& out);
  // Forgets the unit being reassembled (its packets were lost); its remaining fragments are
  // then fragments without a start.
  void Reset();

 private:
  std::string fragment_;     // the NAL unit being reassembled, its header first
  bool inFragment_ = false;  // a start fragment was seen and no end yet
};

}  // namespace tavlo
