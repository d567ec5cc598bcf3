/*
 * Rewrites the NAL units of one access unit in two passes: the first stores parameter sets and
 * adds up the size, the second copies the other units behind the stored sets. Sets are stored even
 * when no keyframe results, so a later IDR picture can use them.
 */
#include "camera/sps_cache.h"

#include "camera/h264.h"

namespace tavlo {
namespace {
constexpr std::string_view kStartCode("\0\0\0\1", 4);
}  // namespace

void SpsCache::Seed(std::span<const std::string_view> units) {
  for (auto u : units) {
    int t = nalType(u);
    if (t == kNalSPS) sps_.assign(u);
    if (t == kNalPPS) pps_.assign(u);
  }
}

std::optional<std::string> SpsCache::Keyframe(std::span<const std::string_view> units) {
  bool idr = false;
  size_t size = 0;
  for (auto u : units) {
    switch (nalType(u)) {
      case -1:
        continue;
      case kNalIDR:
        idr = true;
        break;
      case kNalSPS:
        sps_.assign(u);
        continue;
      case kNalPPS:
        pps_.assign(u);
        continue;
      case kNalAUD:
        continue;
      default:
        break;
    }
    size += kStartCode.size() + u.size();
  }
  if (!idr || sps_.empty() || pps_.empty()) return std::nullopt;
  std::string out;
  // The sum already holds a start code for each copied unit; two more cover the SPS and PPS.
  out.reserve(2 * kStartCode.size() + sps_.size() + pps_.size() + size);
  out.append(kStartCode).append(sps_).append(kStartCode).append(pps_);
  for (auto u : units) {
    int t = nalType(u);
    if (t == -1 || t == kNalSPS || t == kNalPPS || t == kNalAUD) continue;
    out.append(kStartCode).append(u);
  }
  return out;
}

}  // namespace tavlo
