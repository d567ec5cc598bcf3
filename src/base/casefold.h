// Text comparison without regard to letter case, by Unicode simple case folding.
#pragma once

#include <string>
#include <string_view>

namespace tavlo {

// True when a and b (UTF-8) are equal under simple case folding. Invalid bytes compare as
// themselves.
bool equalFold(std::string_view a, std::string_view b);

// `s` (UTF-8) with every letter in lower case; invalid bytes are kept as they are.
std::string toLower(std::string_view s);

}  // namespace tavlo
