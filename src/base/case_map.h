// The Unicode simple case mappings of one code point, from the system's own tables (casefold.cpp
// builds its folding on them): case_map_linux.cpp, case_map_windows.cpp.
#pragma once

#include <optional>

namespace tavlo {

struct CaseForms {
  char32_t Lower;
  char32_t Upper;
};

// nullopt when the system has no Unicode case tables at hand; a code point without a mapping
// gives itself.
std::optional<CaseForms> simpleCaseForms(char32_t c);

}  // namespace tavlo
