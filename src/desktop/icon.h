// The hub's icon: one embedded 256 x 256 RGBA picture, scaled down for the notification area and
// the window, in colour when all is well and in grey otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// The embedded artwork (assets/icon.png), as PNG bytes.
extern const std::string_view kIconArtwork;

// Non-premultiplied 8-bit RGBA, rows top to bottom.
struct RgbaImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;  // Width * Height * 4
};

std::optional<RgbaImage> decodePNG(std::string_view png);
std::string encodePNG(const RgbaImage& img);  // "" when it cannot be encoded

// The artwork scaled to size x size (box filter, alpha-weighted colour), grey when !online, as
// PNG; "" when the artwork cannot be decoded.
std::string iconPNG(int size, bool online, std::string_view artwork = kIconArtwork);
// Images of 16, 20, 24, 32 and 48 pixels in one ICO file.
std::string iconICO(bool online, std::string_view artwork = kIconArtwork);

}  // namespace tavlo
