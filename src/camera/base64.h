// Standard Base64 (RFC 4648 alphabet with padding), as camera signalling and session
// descriptions carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

std::string base64Encode(std::string_view bytes);
// Strict decoding: padded groups of four, nothing outside the alphabet but line breaks (which
// are skipped); nothing on any other input.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tavlo
