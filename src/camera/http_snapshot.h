// The still image of a Creality printer's camera: one JPEG by HTTP GET.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tavlo {

inline constexpr const char* kSnapshotUnreachableText = "kameraya ulaşılamadı";
inline constexpr const char* kSnapshotUnreadableText = "kamera görüntüsü alınamadı";
inline constexpr const char* kCameraStatusFormat = "kamera yanıtı %d";

inline constexpr size_t kSnapshotMaxBytes = 4 << 20;

// Blocking (up to `timeout` for the whole request): call it off the io threads. A body longer
// than 4 MiB is cut there; it must begin with a JPEG start-of-image marker.
Result<std::string> httpSnapshot(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(6));

// "kamera yanıtı %d" filled with `status`.
std::string cameraStatusText(long status);

}  // namespace tavlo
