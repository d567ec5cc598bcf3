// Numbers as job files write them (G-code words, slice information attributes). Pure; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavlo {

// "-12.345" and the like with at most 15 digits, the common case in G-code, without the general
// parser: exact digits times the reciprocal power of ten (within one unit in the last place).
inline bool fastDecimal(std::string_view s, double& out) {
  static constexpr double kInvPow10[] = {1e0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7, 1e-8,
                                         1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16};
  const char* p = s.data();
  const char* end = p + s.size();
  bool neg = p != end && *p == '-';
  p += neg;
  uint64_t m = 0;
  const char* digitsFrom = p;
  while (p != end && static_cast<unsigned char>(*p - '0') <= 9) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
  size_t intDigits = static_cast<size_t>(p - digitsFrom);
  size_t frac = 0;
  if (p != end && *p == '.') {
    const char* f = ++p;
    while (p != end && static_cast<unsigned char>(*p - '0') <= 9) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    frac = static_cast<size_t>(p - f);
  }
  if (p != end || intDigits + frac == 0 || intDigits + frac > 15) return false;
  double v = static_cast<double>(m) * kInvPow10[frac];
  out = neg ? -v : v;
  return true;
}

// A finite decimal number, the whole text ("+" allowed, no blanks). Infinities and NaN count as
// invalid: one of them would turn a job's grams into nonsense.
std::optional<double> parseNumber(std::string_view s);
// A whole number, the whole text ("+" allowed, no blanks).
std::optional<long long> parseInt(std::string_view s);

}  // namespace tavlo
