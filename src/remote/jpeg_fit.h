// Camera stills made to fit where they go: a relay frame (shrinkJPEG with the frame limit) or an
// account image document (fitJPEG). Images are re-encoded at full size, never scaled, and only
// when they are over the limit. Hostile input gives an error, never a crash. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tavlo {

inline constexpr size_t kRelayFrameLimit = 389120;      // bytes of a keyframe or JPEG in a frame
inline constexpr size_t kDocImageThreshold = 614400;    // kept unchanged up to this size
inline constexpr size_t kDocImageLimit = 921600;        // largest JPEG in an image document
inline constexpr int kRelayQualities[] = {60, 40, 25};
inline constexpr int kDocQuality = 55;

inline constexpr const char* kFrameUnreadable = "kamera karesi okunamadı";
inline constexpr const char* kFrameTooLarge = "kamera karesi çok büyük";

// `jpeg` itself when it is at most `limit` bytes, else re-encoded at quality 60, 40, then 25.
Result<std::string> shrinkJPEG(const std::string& jpeg, size_t limit);
// `jpeg` itself up to 600 KiB, else re-encoded once at quality 55 when that fits 900 KiB.
Result<std::string> fitJPEG(const std::string& jpeg);
// Standard, padded Base64.
std::string base64(const std::string& bytes);

}  // namespace tavlo
