// Camera stills from a printer, possibly hostile: decoded and re-encoded to fit a small limit
// (the relay frame path), and fitted as an image document. Either a JPEG comes out, no larger
// than asked, or one of the two error texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/jpeg_fit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t limit = in.size() / 2 + 1;
  auto small = shrinkJPEG(in, limit);
  if (small && small->size() > limit) std::abort();
  if (!small && small.error().Message != kFrameUnreadable && small.error().Message != kFrameTooLarge) std::abort();
  auto doc = fitJPEG(in);
  if (doc && doc->size() > kDocImageLimit) std::abort();
  return 0;
}
