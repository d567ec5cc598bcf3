// An RTSP address as a camera reports it: rtsp://host[:port]/path or rtsps://..., the host a
// name, an IPv4 address or a bracketed IPv6 one. Any user and password in it are dropped: the
// hub sends its own credentials, and only when the camera asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

struct RtspUrl {
  bool Tls = false;   // rtsps
  std::string Host;   // without brackets
  uint16_t Port = 0;  // 554 for rtsp, 322 for rtsps unless given
  std::string Path;   // from the first "/" on (query included); "/" when empty

  // scheme://host[:port]path, without user or password: what goes into request lines.
  std::string Text() const;
  // The same camera: scheme, host and port alike.
  bool SameOrigin(const RtspUrl& o) const { return Tls == o.Tls && Host == o.Host && Port == o.Port; }
};

inline constexpr size_t kMaxRtspUrl = 2048;

// Nothing for another scheme, an empty or malformed host, a bad port, control characters or
// spaces anywhere, or more than kMaxRtspUrl bytes.
std::optional<RtspUrl> parseRtspUrl(std::string_view text);

// A control attribute of a session description resolved against `base` (the description's
// Content-Base, or the address asked for): "*" or empty is the base itself, an absolute URL
// stands as it is, anything else is appended below the base. Nothing when the result is no
// RTSP address of the same camera: requests never go to another server.
std::optional<RtspUrl> resolveControl(const RtspUrl& base, std::string_view control);

}  // namespace tavlo
