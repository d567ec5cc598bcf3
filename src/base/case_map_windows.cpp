#include <winsock2.h>
#include <windows.h>

#include "base/case_map.h"

namespace tavlo {
namespace {

// The invariant locale's simple mapping of one code point (UTF-16: a surrogate pair above the
// basic plane); a mapping that changes the length is not a simple one and gives c itself.
char32_t mapCase(char32_t c, DWORD flags) {
  wchar_t in[2];
  int n = 1;
  if (c >= 0x10000) {
    char32_t v = c - 0x10000;
    in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[4];
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in, n, out, 4, nullptr, nullptr, 0);
  if (m != n) return c;
  if (m == 1) return out[0];
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
}

}  // namespace

std::optional<CaseForms> simpleCaseForms(char32_t c) {
  // Surrogate halves are not characters.
  if (c >= 0xD800 && c <= 0xDFFF) return CaseForms{c, c};
  return CaseForms{mapCase(c, LCMAP_LOWERCASE), mapCase(c, LCMAP_UPPERCASE)};
}

}  // namespace tavlo
