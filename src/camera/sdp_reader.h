// The part of an RTSP camera's session description (RFC 4566) the hub needs: the first H.264
// media (RFC 6184), its control attribute and the parameter sets it announces, and the
// session's own control attribute.
//
// Bounded by what it is given (a body of at most RtspReader::kMaxBody bytes); lines of any
// length are read, but a media is only taken when its m= line lists the payload type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

struct SdpH264 {
  int PayloadType = -1;
  std::string Control;                     // the media's a=control, "" when none
  std::string SessionControl;              // the session's a=control, "" when none
  std::vector<std::string> ParameterSets;  // sprop-parameter-sets decoded, those that decode
};

// Nothing when no media of the description carries H.264.
std::optional<SdpH264> findH264(std::string_view sdp);

}  // namespace tavlo
