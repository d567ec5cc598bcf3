/*
 * Scales one PNG picture into smaller PNG icons and packs five of them into an ICO file. Decoding
 * and encoding use libpng's simplified interface, with plain RGBA pixels between them. Each icon
 * is made by decoding the artwork, averaging a block of source pixels for each target pixel and
 * encoding the result. The ICO step repeats this per size and puts a directory in front.
 */
#include "desktop/icon.h"

#include <png.h>

#include <array>
#include <cstring>

namespace tavlo {

std::optional<RgbaImage> decodePNG(std::string_view png) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  // The picture is small by design; refuse anything that could make a huge buffer.
  if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
    // The read has begun but will not be finished, so libpng's own data must be released here.
    png_image_free(&img);
    return std::nullopt;
  }
  // Set after the header is read, which fills in the file's own format, and before the pixels are,
  // so that a grey or palette picture is also converted to four bytes per pixel.
  img.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.Width = static_cast<int>(img.width);
  out.Height = static_cast<int>(img.height);
  out.Pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.Pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

std::string encodePNG(const RgbaImage& src) {
  // libpng is given no buffer length and reads as far as width and height say, so a buffer of
  // another size has to be refused.
  if (src.Width <= 0 || src.Height <= 0 ||
      src.Pixels.size() != static_cast<size_t>(src.Width) * static_cast<size_t>(src.Height) * 4) {
    return "";
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(src.Width);
  img.height = static_cast<png_uint_32>(src.Height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This call only works out the size; the next one writes, and the string is then cut to the
  // bytes written.
  if (!png_image_write_get_memory_size(img, size, 0, src.Pixels.data(), 0, nullptr)) return "";
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, src.Pixels.data(), 0, nullptr)) return "";
  out.resize(size);
  return out;
}

std::string iconPNG(int size, bool online, std::string_view artwork) {
  if (size <= 0) return "";
  auto src = decodePNG(artwork);
  if (!src) return "";
  const uint64_t w = static_cast<uint64_t>(src->Width), h = static_cast<uint64_t>(src->Height);
  const uint64_t n = static_cast<uint64_t>(size);
  RgbaImage dst{size, size, std::vector<uint8_t>(static_cast<size_t>(n * n * 4), 0)};
  for (uint64_t y = 0; y < n; ++y) {
    // Target row y averages source rows y0 to y1 - 1. From 256 rows to 48, rows 0, 1 and 2 take
    // 0-4, 5-9 and 10-15: neighbouring blocks meet without gap or overlap.
    const uint64_t y0 = h * y / n, y1 = h * (y + 1) / n;
    for (uint64_t x = 0; x < n; ++x) {
      const uint64_t x0 = w * x / n, x1 = w * (x + 1) / n;
      // 16-bit channels (v * 257), colour weighted by alpha.
      uint64_t sr = 0, sg = 0, sb = 0, sa = 0, count = 0;
      for (uint64_t sy = y0; sy < y1; ++sy) {
        for (uint64_t sx = x0; sx < x1; ++sx) {
          const uint8_t* p = &src->Pixels[static_cast<size_t>((sy * w + sx) * 4)];
          const uint64_t a = p[3] * 257u;
          // The weight keeps the hidden colour of transparent pixels out of the result: an opaque
          // red and a fully transparent green pixel give pure red with alpha 127.
          sr += p[0] * 257u * a;
          sg += p[1] * 257u * a;
          sb += p[2] * 257u * a;
          sa += a;
          ++count;
        }
      }
      if (sa == 0 || count == 0) continue;  // stays fully transparent
      uint32_t r = static_cast<uint32_t>((sr / sa) >> 8);
      uint32_t g = static_cast<uint32_t>((sg / sa) >> 8);
      uint32_t b = static_cast<uint32_t>((sb / sa) >> 8);
      const uint32_t a = static_cast<uint32_t>((sa / count) >> 8);
      // The weights add up to 100, so white stays 255, while pure red becomes 76.
      if (!online) r = g = b = (30 * r + 59 * g + 11 * b) / 100;
      uint8_t* d = &dst.Pixels[static_cast<size_t>((y * n + x) * 4)];
      d[0] = static_cast<uint8_t>(r);
      d[1] = static_cast<uint8_t>(g);
      d[2] = static_cast<uint8_t>(b);
      d[3] = static_cast<uint8_t>(a);
    }
  }
  return encodePNG(dst);
}

namespace {

// Low byte first, as the ICO format requires; put32 does the same.
void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string iconICO(bool online, std::string_view artwork) {
  constexpr std::array<int, 5> kSizes = {16, 20, 24, 32, 48};
  constexpr size_t kHeader = 6 + 16 * kSizes.size();  // 86
  std::array<std::string, kSizes.size()> images;
  for (size_t i = 0; i < kSizes.size(); ++i) images[i] = iconPNG(kSizes[i], online, artwork);

  std::string out(kHeader, '\0');
  put16(out, 2, 1);
  put16(out, 4, static_cast<uint16_t>(kSizes.size()));
  // The first image starts right after the directory, at 86. If it has 500 bytes, the second
  // starts at 586.
  uint32_t offset = kHeader;
  for (size_t i = 0; i < kSizes.size(); ++i) {
    const size_t e = 6 + 16 * i;
    // Width and height have one byte each, enough for these sizes.
    out[e] = static_cast<char>(kSizes[i]);
    out[e + 1] = static_cast<char>(kSizes[i]);
    put16(out, e + 4, 1);
    put16(out, e + 6, 32);
    put32(out, e + 8, static_cast<uint32_t>(images[i].size()));
    put32(out, e + 12, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  // Same order as the directory entries, or their offsets would point at the wrong image.
  for (const auto& img : images) out += img;
  return out;
}

}  // namespace tavlo
