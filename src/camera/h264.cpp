/*
 * Scans once for start codes and returns the bytes between them as views, without copying.
 */
#include "camera/h264.h"

namespace tavlo {

std::vector<std::string_view> splitAnnexB(std::string_view b) {
  std::vector<std::string_view> units;
  const size_t n = b.size();
  size_t begin = 0;
  bool open = false;
  size_t i = 0;
  while (i + 2 < n) {
    size_t code = 0;
    if (b[i] == 0 && b[i + 1] == 0) {
      if (b[i + 2] == 1) {
        // For 00 00 00 01 this takes all four bytes, keeping the first zero out of the previous
        // unit.
        code = 3;
      } else if (b[i + 2] == 0 && i + 3 < n && b[i + 3] == 1) {
        code = 4;
      }
    }
    if (code == 0) {
      ++i;
      continue;
    }
    if (open) units.push_back(b.substr(begin, i - begin));
    i += code;
    begin = i;
    open = true;
  }
  if (open && begin < n) units.push_back(b.substr(begin));
  return units;
}

}  // namespace tavlo
