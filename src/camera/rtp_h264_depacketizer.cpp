/*
 * Turns RTP packets carrying H.264 into a byte stream. parseRtp cuts a packet down to its payload,
 * and Push appends the units in it to the caller's output behind start codes. Pieces of a split
 * unit collect in fragment_ between calls. Push sees no sequence numbers, so payloads must come in
 * order and gaps are for the caller to spot.
 */
#include "camera/rtp_h264_depacketizer.h"

namespace tavlo {
namespace {

// The explicit length is needed: a plain C string would end at the first zero.
constexpr std::string_view kStartCode("\0\0\0\1", 4);
constexpr int kStapA = 24;
constexpr int kFuA = 28;

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

// The returned Payload is a view into `p`, so the packet's buffer must outlive it.
std::optional<RtpPacket> parseRtp(std::string_view p) {
  if (p.size() < 12 || (byteAt(p, 0) >> 6) != 2) return std::nullopt;
  RtpPacket r;
  const bool padding = (byteAt(p, 0) & 0x20) != 0;
  const bool extension = (byteAt(p, 0) & 0x10) != 0;
  const size_t csrcs = byteAt(p, 0) & 0x0f;
  r.Marker = (byteAt(p, 1) & 0x80) != 0;
  r.PayloadType = byteAt(p, 1) & 0x7f;
  r.Sequence = static_cast<uint16_t>(byteAt(p, 2) << 8 | byteAt(p, 3));
  r.Timestamp = static_cast<uint32_t>(byteAt(p, 4)) << 24 | static_cast<uint32_t>(byteAt(p, 5)) << 16 |
                static_cast<uint32_t>(byteAt(p, 6)) << 8 | byteAt(p, 7);
  r.SSRC = static_cast<uint32_t>(byteAt(p, 8)) << 24 | static_cast<uint32_t>(byteAt(p, 9)) << 16 |
           static_cast<uint32_t>(byteAt(p, 10)) << 8 | byteAt(p, 11);
  size_t off = 12 + 4 * csrcs;
  if (off > p.size()) return std::nullopt;
  if (extension) {
    if (off + 4 > p.size()) return std::nullopt;
    size_t words = static_cast<size_t>(byteAt(p, off + 2)) << 8 | byteAt(p, off + 3);
    // The extension length counts 4-byte words after its own 4-byte header: with one CSRC and two
    // words, off goes from 16 to 28.
    off += 4 + 4 * words;
    if (off > p.size()) return std::nullopt;
  }
  size_t end = p.size();
  if (padding) {
    size_t pad = byteAt(p, end - 1);
    // The last byte counts itself, so zero is invalid. Padding may fill everything after the
    // headers, which leaves an empty payload.
    if (pad == 0 || pad > end - off) return std::nullopt;
    end -= pad;
  }
  r.Payload = p.substr(off, end - off);
  return r;
}

void RtpH264Depacketizer::Reset() {
  fragment_.clear();
  inFragment_ = false;
}

// kUnreadable leaves `out` and a begun fragment untouched. kBroken reports a lost earlier unit,
// yet `out` may still have gained the whole units of this payload.
RtpH264Depacketizer::Outcome RtpH264Depacketizer::Push(std::string_view payload, std::string& out) {
  if (payload.empty() || (byteAt(payload, 0) & 0x80) != 0) return Outcome::kUnreadable;
  const int type = byteAt(payload, 0) & 0x1f;
  if (type == kStapA) {
    // Check the whole aggregate before writing any of it.
    size_t off = 1;
    int units = 0;
    while (off < payload.size()) {
      if (off + 2 > payload.size()) return Outcome::kUnreadable;
      size_t len = static_cast<size_t>(byteAt(payload, off)) << 8 | byteAt(payload, off + 1);
      if (len == 0 || off + 2 + len > payload.size()) return Outcome::kUnreadable;
      off += 2 + len;
      ++units;
    }
    if (units == 0) return Outcome::kUnreadable;
  } else if (type == kFuA) {
    if (payload.size() < 3) return Outcome::kUnreadable;
  } else if (type < 1 || type > 23) {
    return Outcome::kUnreadable;
  }

  if (type != kFuA) {
    // A whole unit in the middle of a fragmented one: that one lost its end.
    const Outcome res = inFragment_ ? Outcome::kBroken : Outcome::kOk;
    Reset();
    if (type != kStapA) {
      out.append(kStartCode).append(payload);
      return res;
    }
    // The first pass checked these lengths, so none is tested again.
    for (size_t off = 1; off < payload.size();) {
      size_t len = static_cast<size_t>(byteAt(payload, off)) << 8 | byteAt(payload, off + 1);
      out.append(kStartCode).append(payload.substr(off + 2, len));
      off += 2 + len;
    }
    return res;
  }

  const uint8_t fu = byteAt(payload, 1);
  const bool start = (fu & 0x80) != 0;
  const bool end = (fu & 0x40) != 0;
  Outcome res = Outcome::kOk;
  if (start) {
    // A new unit: whatever was left of an earlier one lost its end.
    if (inFragment_) res = Outcome::kBroken;
    fragment_.clear();
    // Rebuilds the unit's own first byte from the top three bits of the indicator and the type in
    // the FU header: 0x7c and 0x85 give 0x65, type 5.
    fragment_.push_back(static_cast<char>((byteAt(payload, 0) & 0xe0) | (fu & 0x1f)));
    inFragment_ = true;
  } else if (!inFragment_ || (fu & 0x1f) != (static_cast<uint8_t>(fragment_[0]) & 0x1f)) {
    // Its start was lost, or it belongs to another unit than the one begun (whose end was lost).
    Reset();
    return Outcome::kBroken;
  }
  // The 2 is the indicator and FU header, which are not stored. An oversized unit is dropped
  // whole, and its remaining pieces return kBroken until a new start.
  if (fragment_.size() + payload.size() - 2 > kMaxUnit) {
    Reset();
    return Outcome::kBroken;
  }
  fragment_.append(payload.substr(2));
  if (end) {
    out.append(kStartCode).append(fragment_);
    Reset();
  }
  return res;
}

}  // namespace tavlo
