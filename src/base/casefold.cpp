#include "base/casefold.h"

#include "base/case_map.h"

namespace tavlo {
namespace {

// Decodes one code point; an invalid byte is returned as 0x110000 + byte so it matches only itself.
char32_t next(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0x110000 + c;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc >> 6) != 2) {
      ++i;
      return 0x110000 + c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

bool runeFold(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a >= 0x110000 || b >= 0x110000) return false;
  // The dotted capital I and the dotless small i fold only to themselves (their mappings to
  // "i" and "I" are full, Turkish-specific foldings, not simple ones).
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  if (auto fa = simpleCaseForms(a)) {
    // Members of one folding orbit share their lower or their upper case form (k, K and the
    // Kelvin sign share "k"; s, S and long s share "S"; the three sigmas share "Σ").
    auto fb = simpleCaseForms(b);
    return fb && (fa->Lower == fb->Lower || fa->Upper == fb->Upper);
  }
  auto ascii = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return ascii(a) == ascii(b);
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next(s, i);
    if (cp >= 0x110000) {
      out.push_back(static_cast<char>(cp - 0x110000));
      continue;
    }
    std::optional<CaseForms> forms;
    if (cp >= 0x80) forms = simpleCaseForms(cp);
    if (forms) {
      appendUTF8(out, forms->Lower);
    } else {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!runeFold(next(a, i), next(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tavlo
