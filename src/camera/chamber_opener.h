// The chamber camera of Bambu Lab printers without an RTSP address: JPEG pictures over TLS on
// port 6000, after an 80-byte login, each behind a 16-byte header whose first four bytes give
// its length (little-endian).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "camera/keyframe_grabber.h"

namespace tavlo {

inline constexpr const char* kChamberUnreachableText = "bu yazıcının kamerası Hub üzerinden henüz desteklenmiyor";
inline constexpr const char* kChamberLoginText = "yazıcının kamerasına bağlanılamadı";
inline constexpr const char* kChamberSilentText = "yazıcının kamerası yanıt vermiyor";
inline constexpr const char* kChamberBadFrameText = "geçersiz kamera karesi";

inline constexpr size_t kChamberMaxFrame = 4 << 20;  // 4 MiB
inline constexpr size_t kChamberLoginSize = 80;
inline constexpr size_t kChamberHeaderSize = 16;

struct ChamberOptions {
  std::string Port = "6000";
  std::chrono::milliseconds ConnectTimeout{5000};  // TCP and TLS
  std::chrono::milliseconds LoginTimeout{10000};
  std::chrono::milliseconds ReadTimeout{15000};  // for each frame: its header and its picture
};

// 64 and 0x3000 (little-endian), eight zero bytes, "bblp" and the access code (its first 32 bytes)
// each in a 32-byte zero-padded field.
std::string chamberLoginPacket(std::string_view accessCode);

// Splits what the camera sends after the login into pictures: each a 16-byte header whose first
// four bytes give the picture's length (little-endian), then the picture. Bytes are written
// straight into Space(), which asks for exactly what the header or the picture still lacks.
class ChamberFrameReader {
 public:
  enum class Step { kMore, kPicture, kBad };

  std::span<char> Space();
  // `n` bytes (at most Space().size()) were written into Space(). kPicture: one is whole, take it
  // with Take(). kBad: the header announced 0 bytes or more than kChamberMaxFrame; the reader
  // stays bad.
  Step Commit(size_t n);
  std::string Take();
  // Nothing of the next frame has come yet.
  bool AtFrameStart() const;

 private:
  std::array<char, kChamberHeaderSize> header_{};
  std::string picture_;
  size_t have_ = 0;
  bool inPicture_ = false;
  bool bad_ = false;
};

// Connects on the io_context (no certificate check: printers use their own), logs in and hands
// every picture to the sink as received.
Opener bambuChamber(std::string ip, std::string accessCode, ChamberOptions opt = {});

}  // namespace tavlo
