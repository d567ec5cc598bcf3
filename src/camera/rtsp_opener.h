// The RTSP(S) camera of Bambu Lab printers that report an RTSP address: the H.264 stream is read
// through GStreamer's RTSP client, its RTP packets are depacketised by our own code (as the
// WebRTC camera's are: an access unit that lost a packet is never a keyframe), and every whole
// access unit with an IDR picture becomes a self-contained keyframe.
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
inline constexpr const char* kRtspNoMediaText = "kamera yayını durdu";

// What a video request gets in an edition built without a video stack (Windows: no GStreamer).
inline constexpr const char* kNoVideoEditionText = "bu sürüm kamera videosu göstermiyor";

// False in an edition built without a video stack: its monitors then offer still images only.
bool videoSupported();

struct RtspOptions {
  std::chrono::milliseconds Timeout{10000};  // the client's wait for each answer of the camera
  // Once the stream is set up, a camera that sends no RTP for this long has failed (it may have
  // answered PLAY and then gone quiet): the stream ends with kRtspNoMediaText.
  std::chrono::milliseconds NoMedia{kNoMediaTimeout};
};

// User "bblp" with the access code as password; TLS (rtsps) without certificate checks. The
// session description is read before SETUP: only its first H.264 stream is set up, and its
// sprop-parameter-sets seed the SPS/PPS cache.
Opener bambuRTSP(std::string address, std::string accessCode, RtspOptions opt = {});

}  // namespace tavlo
