/*
 * Brings JPEGs under a byte limit by decoding them to RGB and compressing again at lower quality,
 * and encodes bytes as Base64. shrinkJPEG and fitJPEG return small input as it is, without
 * decoding or checking it; larger input goes through reencode.
 */
#include "remote/jpeg_fit.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>

namespace tavlo {
namespace {

// Larger than any camera's still; bounds what a hostile header can make us allocate (40
// megapixels are 120 MB decoded; a 4K camera gives 8).
constexpr int kMaxSide = 16384;
// Needed besides the side limit: 16384 x 2441 is 39,993,344 pixels and passes, 16384 x 2442 is
// refused.
constexpr int64_t kMaxPixels = 40'000'000;

// RGB, three bytes per pixel, rows without padding.
struct Decoded {
  std::unique_ptr<unsigned char[]> Pixels;
  int Width = 0, Height = 0, Subsamp = TJSAMP_420;
};

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

Result<Decoded> decode(const std::string& jpeg) {
  TjHandle h(tjInitDecompress());
  if (!h) return fail(kFrameUnreadable);
  int w = 0, ht = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h.get(), src, static_cast<unsigned long>(jpeg.size()), &w, &ht, &sub, &cs) != 0 || w <= 0 ||
      ht <= 0 || w > kMaxSide || ht > kMaxSide || int64_t(w) * ht > kMaxPixels) {
    return fail(kFrameUnreadable);
  }
  Decoded d;
  d.Width = w;
  d.Height = ht;
  // Grey stays grey; every other layout is written back as 4:2:0.
  d.Subsamp = (sub == TJSAMP_GRAY) ? TJSAMP_GRAY : TJSAMP_420;
  // nothrow turns a failed allocation into an error result instead of an exception.
  d.Pixels.reset(new (std::nothrow) unsigned char[static_cast<size_t>(w) * ht * 3]);
  if (!d.Pixels) return fail(kFrameUnreadable);
  // Corrupt data after a good header is an error, not a partly grey picture.
  if (tjDecompress2(h.get(), src, static_cast<unsigned long>(jpeg.size()), d.Pixels.get(), w, 0, ht, TJPF_RGB,
                    TJFLAG_STOPONWARNING) != 0) {
    return fail(kFrameUnreadable);
  }
  return d;
}

Result<std::string> encode(const Decoded& d, int quality) {
  TjHandle h(tjInitCompress());
  if (!h) return fail(kFrameTooLarge);
  // Null lets TurboJPEG allocate the output, which must be released with tjFree on both paths.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.get(), d.Pixels.get(), d.Width, 0, d.Height, TJPF_RGB, &out, &size, d.Subsamp, quality, 0) != 0) {
    tjFree(out);
    return fail(kFrameTooLarge);
  }
  std::string r(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return r;
}

// Decodes once and encodes each try from those pixels, so losses do not add up. The first result
// within the limit wins; a failed encode just moves on to the next quality.
Result<std::string> reencode(const std::string& jpeg, size_t limit, std::initializer_list<int> qualities) {
  auto d = decode(jpeg);
  if (!d) return std::unexpected(d.error());
  for (int q : qualities) {
    auto r = encode(*d, q);
    if (r && r->size() <= limit) return r;
  }
  return fail(kFrameTooLarge);
}

}  // namespace

Result<std::string> shrinkJPEG(const std::string& jpeg, size_t limit) {
  if (jpeg.size() <= limit) return jpeg;
  return reencode(jpeg, limit, {kRelayQualities[0], kRelayQualities[1], kRelayQualities[2]});
}

Result<std::string> fitJPEG(const std::string& jpeg) {
  // A 700,000-byte image is re-encoded although it is below kDocImageLimit, which bounds only the
  // result.
  if (jpeg.size() <= kDocImageThreshold) return jpeg;
  return reencode(jpeg, kDocImageLimit, {kDocQuality});
}

std::string base64(const std::string& bytes) {
  // Rounds up to whole groups: 1 byte gives 4 characters, 4 bytes give 8. The NUL that
  // EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace tavlo
