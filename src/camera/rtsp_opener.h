// The RTSP(S) camera of Bambu Lab printers that report an RTSP address: the H.264 stream is read
// through GStreamer's RTSP client, and every access unit with an IDR picture becomes a
// self-contained keyframe.
#pragma once

#include <chrono>
#include <string>

#include "camera/keyframe_grabber.h"

namespace tavlo {

inline constexpr const char* kRtspBadAddressText = "kamera adresi geçersiz";
inline constexpr const char* kRtspUnreachableText = "kameraya ulaşılamadı";
inline constexpr const char* kRtspDescribeText = "kamera açılamadı (LAN Mode Liveview açık mı?)";
inline constexpr const char* kRtspNoH264Text = "kamera H.264 vermiyor";
inline constexpr const char* kRtspEndedText = "kamera yayını bitti";

struct RtspOptions {
  std::chrono::milliseconds Timeout{10000};  // the client's wait for each answer of the camera
};

// User "bblp" with the access code as password; TLS (rtsps) without certificate checks. The
// session description is read before SETUP: only its first H.264 stream is set up, and its
// sprop-parameter-sets seed the SPS/PPS cache.
Opener bambuRTSP(std::string address, std::string accessCode, RtspOptions opt = {});

}  // namespace tavlo
