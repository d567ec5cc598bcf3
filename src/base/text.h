// Small text helpers used across the hub. "ASCII" in a name means only A-Z and a-z are letters to
// it (for protocol words, file names and host names); Unicode-aware comparison is in casefold.h.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavlo {

// Space, tab, line feed, carriage return, vertical tab and form feed.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// `s` without leading and trailing blanks. A view into `s`: keep `s` alive while it is used.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// `s` with A-Z turned into a-z; every other byte kept.
std::string asciiLower(std::string_view s);
// Equal when A-Z and a-z are taken as the same letters.
bool asciiEqualFold(std::string_view a, std::string_view b);

// What follows the last "/" (the whole path when there is none).
std::string_view baseName(std::string_view path);

// True when `s` is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or
// code points beyond U+10FFFF.
bool isValidUTF8(std::string_view s);
// `s` with each ill-formed part (the longest start of a sequence that cannot be completed, or one
// stray byte) replaced by U+FFFD; well-formed text comes back unchanged.
std::string replaceInvalidUTF8(std::string_view s);

// How appendJSONString writes a text.
struct JsonQuoting {
  bool EscapeHTML = false;          // "<", ">" and "&" as \u003c, \u003e, \u0026
  bool ReplaceInvalidUTF8 = false;  // a byte that is not part of valid UTF-8 as \ufffd
};

// Appends `s` as a JSON string literal: quote, backslash and control characters escaped (\n, \r
// and \t in short form), everything else as it is unless `q` says otherwise.
void appendJSONString(std::string& out, std::string_view s, JsonQuoting q = {});

}  // namespace tavlo
