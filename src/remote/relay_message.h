// What the hub reads from the relay service: the answer to "auth", then the phone's requests.
// Anything else (not JSON, an unknown "t", a member missing or of another type) is ignored.
#pragma once

#include <string>
#include <string_view>

namespace tavlo {

struct RelayRequest {
  enum class Kind { kNone, kCommand, kCamera, kReload };
  Kind What = Kind::kNone;
  std::string Id;         // "cmd"
  std::string PrinterId;  // "cmd", "cam"
  std::string Action;     // "cmd"
  bool On = false;        // "cam"
};

RelayRequest parseRelayRequest(std::string_view text);

struct RelayAuthAnswer {
  bool Ready = false;
  std::string Code;  // a refusal's code; empty when the service gave none
};

RelayAuthAnswer parseRelayAuthAnswer(std::string_view text);

}  // namespace tavlo
