// Authentication of RTSP requests (RFC 2326 uses HTTP's): Basic (RFC 7617) and Digest (RFC 7616:
// MD5, MD5-sess, SHA-256, with or without qop=auth). The hub answers a challenge of the camera
// it is connected to, never offers its credentials before one, and prefers Digest, which never
// sends the password itself, when the camera offers both.
//
// Thread-safety: none; one per connection.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavlo {

class RtspAuth {
 public:
  RtspAuth(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

  // Takes the WWW-Authenticate headers of a 401 reply. False when none is a scheme the hub
  // speaks, or when the camera refuses credentials it already challenged for (the same scheme
  // again without a stale nonce): the password is wrong, asking again would not help.
  bool Challenge(std::span<const std::string_view> headers);
  // The Authorization header's value for a request, once a challenge was taken.
  std::optional<std::string> Header(std::string_view method, std::string_view uri);

  // The quoted or plain value of `key` in a challenge's parameter list; for tests.
  static std::optional<std::string> Param(std::string_view challenge, std::string_view key);

 private:
  enum class Scheme { kNone, kBasic, kDigest };
  const std::string user_;
  const std::string password_;
  Scheme scheme_ = Scheme::kNone;
  std::string realm_, nonce_, opaque_, algorithm_;
  bool qopAuth_ = false;
  unsigned nc_ = 0;
};

}  // namespace tavlo
