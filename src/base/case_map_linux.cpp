#include <locale.h>
#include <wctype.h>

#include "base/case_map.h"

namespace tavlo {
namespace {

// glibc's C.UTF-8 carries the Unicode case mappings whatever the user's locale is.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::optional<CaseForms> simpleCaseForms(char32_t c) {
  locale_t loc = utf8Locale();
  if (!loc) return std::nullopt;
  return CaseForms{static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)),
                   static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc))};
}

}  // namespace tavlo
