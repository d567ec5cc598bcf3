// The icon pictures (scaling, grey, ICO layout) and what the tray shows for each hub state.
#include <gtest/gtest.h>

#include <cstdint>

#include "desktop/icon.h"
#include "desktop/tray_status.h"

using namespace tavlo;

namespace {

// Reads a little-endian number by starting at the highest byte: 20 00 in hex gives 32. The cast to
// uint8_t stops bytes of 0x80 and above from being sign-extended into the result.
uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// A 4 x 4 picture: its top-left 2 x 2 cell holds red (alpha 255), blue (alpha 85) and two fully
// transparent pixels; the top-right cell is all transparent; the bottom half is opaque
// (10, 200, 40).
std::string crafted() {
  // 64 is 4 x 4 pixels of 4 bytes. All start at zero, so pixels that are not set below stay fully
  // transparent.
  RgbaImage img{4, 4, std::vector<uint8_t>(64, 0)};
  auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    uint8_t* p = &img.Pixels[static_cast<size_t>((y * 4 + x) * 4)];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  };
  set(0, 0, 255, 0, 0, 255);
  set(1, 0, 0, 0, 255, 85);
  set(0, 1, 123, 45, 67, 0);  // colour without alpha must not count
  for (int y = 2; y < 4; ++y)
    for (int x = 0; x < 4; ++x) set(x, y, 10, 200, 40, 255);
  return encodePNG(img);
}

// Widened to int so that a failed comparison prints numbers rather than characters.
std::array<int, 4> pixel(const RgbaImage& img, int x, int y) {
  const uint8_t* p = &img.Pixels[static_cast<size_t>((y * img.Width + x) * 4)];
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(Icon, ScalesWithAlphaWeightedBoxFilter) {
  auto png = iconPNG(2, true, crafted());
  auto img = decodePNG(png);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->Width, 2);
  ASSERT_EQ(img->Height, 2);
  // Red weighted 255, blue 85: R = 255*255*257/(340*257)... in 16 bits, then >> 8.
  // sumR = 65535*65535, sumA = 65535 + 21845 -> R = 49151 >> 8 = 191; B = 16383 >> 8 = 63;
  // alpha = (87380 / 4) >> 8 = 85.
  EXPECT_EQ(pixel(*img, 0, 0), (std::array<int, 4>{191, 0, 63, 85}));
  // The alpha sum of this cell is zero, so the weighted mean has no divisor; the result must be
  // plain transparent black.
  EXPECT_EQ(pixel(*img, 1, 0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(*img, 0, 1), (std::array<int, 4>{10, 200, 40, 255}));
  EXPECT_EQ(pixel(*img, 1, 1), (std::array<int, 4>{10, 200, 40, 255}));
}

// Grey is worked out from the scaled pixel with whole-number division, and alpha passes through
// unchanged: 6423 / 100 gives 64 and the pixel keeps its 85.
TEST(Icon, GreyWhenOffline) {
  auto img = decodePNG(iconPNG(2, false, crafted()));
  ASSERT_TRUE(img);
  // (30*191 + 59*0 + 11*63) / 100 = 64; (30*10 + 59*200 + 11*40) / 100 = 125.
  EXPECT_EQ(pixel(*img, 0, 0), (std::array<int, 4>{64, 64, 64, 85}));
  EXPECT_EQ(pixel(*img, 1, 0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(*img, 1, 1), (std::array<int, 4>{125, 125, 125, 255}));
}

TEST(Icon, EmbeddedArtworkAtEverySize) {
  auto art = decodePNG(kIconArtwork);
  ASSERT_TRUE(art);
  EXPECT_EQ(art->Width, 256);
  EXPECT_EQ(art->Height, 256);
  // 20, 24 and 48 do not divide 256 evenly (256 / 20 = 12.8), so the source boxes cannot all be
  // the same whole size.
  for (int size : {16, 20, 24, 32, 48, 64}) {
    auto img = decodePNG(iconPNG(size, true));
    ASSERT_TRUE(img) << size;
    EXPECT_EQ(img->Width, size);
    EXPECT_EQ(img->Height, size);
  }
}

TEST(Icon, ICOLayout) {
  std::string ico = iconICO(true);
  // 86 is the 6-byte header plus five directory entries of 16 bytes; the pictures start right
  // after them.
  ASSERT_GE(ico.size(), 86u);
  // The header holds a reserved zero, type 1 for an icon, and the number of pictures.
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  EXPECT_EQ(le(ico, 4, 2), 5u);
  uint32_t next = 86;
  const int sizes[] = {16, 20, 24, 32, 48};
  for (size_t i = 0; i < 5; ++i) {
    // Entries begin at 6, 22, 38, 54 and 70. Each holds width, height, colour count, a reserved
    // byte, planes, bits per pixel, then the picture's length and offset.
    size_t e = 6 + 16 * i;
    EXPECT_EQ(static_cast<uint8_t>(ico[e]), sizes[i]);
    EXPECT_EQ(static_cast<uint8_t>(ico[e + 1]), sizes[i]);
    EXPECT_EQ(ico[e + 2], 0);
    EXPECT_EQ(ico[e + 3], 0);
    EXPECT_EQ(le(ico, e + 4, 2), 1u);
    EXPECT_EQ(le(ico, e + 6, 2), 32u);
    uint32_t len = le(ico, e + 8, 4), off = le(ico, e + 12, 4);
    EXPECT_EQ(off, next);
    // Stops the test before substr, which throws when the offset lies past the end.
    ASSERT_LE(off + len, ico.size());
    // Each entry points at exactly that size's picture.
    EXPECT_EQ(ico.substr(off, len), iconPNG(sizes[i], true));
    next = off + len;
  }
  // The pictures follow one another without gaps, and nothing trails the last one.
  EXPECT_EQ(next, ico.size());
  EXPECT_NE(iconICO(false), ico);
}

TEST(Icon, UndecodableArtworkGivesEmptyImages) {
  // The halved artwork still begins with a valid PNG signature, so it tests a failure that comes
  // later in decoding than the first two inputs do.
  for (std::string_view bad : {std::string_view(""), std::string_view("not a png"),
                               kIconArtwork.substr(0, kIconArtwork.size() / 2)}) {
    EXPECT_EQ(iconPNG(16, true, bad), "");
    std::string ico = iconICO(false, bad);
    ASSERT_EQ(ico.size(), 86u);
    for (size_t i = 0; i < 5; ++i) {
      // The directory keeps its five entries even without pictures. With every length 0 the
      // running offset never moves, so all of them point at 86, the end of the file.
      EXPECT_EQ(le(ico, 6 + 16 * i + 8, 4), 0u);
      EXPECT_EQ(le(ico, 6 + 16 * i + 12, 4), 86u);
    }
  }
}

TEST(TrayView, StatusTextAndColour) {
  struct Case {
    HubState State;
    std::string Status;
    bool Colour;
  };
  // States list signed in, total, online and update, while the text puts online first: {true, 2,
  // 1} reads "1/2". Colour needs a signed-in hub with either a printer online or none watched, and
  // being signed out overrides the counts, as 3 of 3 shows.
  const Case cases[] = {
      {{true, 2, 1, {}}, "1/2 yazıcı bağlı", true},
      {{true, 2, 0, {}}, "0/2 yazıcı bağlı", false},
      {{true, 0, 0, {}}, "İzlenen yazıcı yok", true},
      {{false, 0, 0, {}}, "Giriş yapılmadı", false},
      {{false, 3, 3, {}}, "Giriş yapılmadı", false},
      {{true, 2, 2, UpdateOffer{"1.2.0", "https://example.test/x"}}, "2/2 yazıcı bağlı · güncelleme var", true},
  };
  for (const auto& c : cases) {
    TrayView v = trayView(c.State);
    EXPECT_EQ(v.Status, c.Status);
    EXPECT_EQ(v.Tooltip, "Varnitel Hub — " + c.Status);
    EXPECT_EQ(v.Colour, c.Colour) << c.Status;
    EXPECT_EQ(v.UpdateTitle.has_value(), c.State.Update.has_value()) << c.Status;
  }
  // An offer with an empty address still gets its menu title.
  EXPECT_EQ(*trayView({true, 1, 1, UpdateOffer{"1.2.0", ""}}).UpdateTitle, "⬆ Güncelleme var: 1.2.0 — indir");
}
