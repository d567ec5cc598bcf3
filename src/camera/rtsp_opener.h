// The RTSP(S) camera of Bambu Lab printers that report an RTSP address, read by the hub's own
// RTSP client (rtsp_client.h) with RTP interleaved on its connection: its packets are
// depacketised by our own code (an access unit that lost a packet is never a keyframe; an SSRC
// change starts a new sequence), and every whole access unit with an IDR picture becomes a
// self-contained keyframe.
#pragma once

#include <chrono>
#include <string>

#include "camera/keyframe_grabber.h"
#include "camera/rtsp_client.h"

namespace tavlo {

inline constexpr const char* kRtspBadAddressText = "kamera adresi geçersiz";
inline constexpr const char* kRtspUnreachableText = "kameraya ulaşılamadı";
inline constexpr const char* kRtspDescribeText = "kamera açılamadı (LAN Mode Liveview açık mı?)";
inline constexpr const char* kRtspNoH264Text = "kamera H.264 vermiyor";
inline constexpr const char* kRtspNoMediaText = "kamera yayını durdu";
// SETUP or PLAY answered with another status than 2xx ("%d" is the status).
inline constexpr const char* kRtspRefusedText = "kamera yayını açmadı (RTSP %d)";
// SETUP answered with a transport other than RTP interleaved on the connection.
inline constexpr const char* kRtspTransportText = "kamera yayını bağlantı üzerinden vermiyor";

struct RtspOptions {
  std::chrono::milliseconds Timeout{10000};  // connecting, and each answer of the camera
  // Once the stream is set up, a camera that sends no RTP for this long has failed (it may have
  // answered PLAY and then gone quiet): the stream ends with kRtspNoMediaText.
  std::chrono::milliseconds NoMedia{kNoMediaTimeout};
  // The longest wait for TEARDOWN's answer when a stream is closed.
  std::chrono::milliseconds Teardown{2000};
};

// User "bblp" with the access code as password, sent only to the camera's own connection when
// it asks (Basic or Digest); TLS (rtsps) without certificate checks. OPTIONS, DESCRIBE (a
// redirect is refused), SETUP of the first H.264 media with RTP interleaved, PLAY, a keep-alive
// within the session's time-out, TEARDOWN when the stream is closed. The description's
// sprop-parameter-sets seed the SPS/PPS cache.
Opener bambuRTSP(std::string address, std::string accessCode, RtspOptions opt = {});

}  // namespace tavlo
