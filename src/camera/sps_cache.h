// Builds self-contained H.264 keyframes (SPS, PPS, picture) from the NAL units of one access
// unit, remembering the last SPS and PPS seen so that an IDR picture that comes without them
// still decodes.
//
// Thread-safety: none; each stream keeps its own cache.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavlo {

class SpsCache {
 public:
  // Takes the SPS and PPS among `units` (for example from a session description) without
  // building anything.
  void Seed(std::span<const std::string_view> units);

  // The keyframe of one access unit in Annex B form with 4-byte start codes: SPS, PPS, then
  // every unit that is not an SPS, PPS or access unit delimiter. Nothing when the access unit
  // holds no IDR picture or no SPS or PPS is known yet.
  std::optional<std::string> Keyframe(std::span<const std::string_view> units);

  const std::string& Sps() const { return sps_; }
  const std::string& Pps() const { return pps_; }

 private:
  std::string sps_;
  std::string pps_;
};

}  // namespace tavlo
