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
  // A NAL unit being reassembled from fragments is dropped past this size.
  static constexpr size_t kMaxUnit = 8 << 20;

  // Appends the NAL units this payload completes to `out`. False, with nothing appended, when
  // the payload cannot be depacketised (too short, a forbidden bit, a packet type H.264 over RTP
  // in these modes does not use, an aggregate whose sizes overrun it).
  bool Push(std::string_view payload, std::string& out);

 private:
  std::string fragment_;     // the NAL unit being reassembled, its header first
  bool inFragment_ = false;  // a start fragment was seen and no end yet
};

}  // namespace tavlo
