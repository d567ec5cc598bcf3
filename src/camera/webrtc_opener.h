// The live video of a Creality printer's camera: a receive-only WebRTC peer connection (the video
// module's, loaded at the first stream: video_module.h) whose offer goes to the printer in one
// HTTP request, and whose H.264 track is depacketised by our own code into self-contained
// keyframes.
#pragma once

#include <chrono>
#include <string>

#include "camera/keyframe_grabber.h"

namespace tavlo {

inline constexpr const char* kWebRtcUnreachableText = "kameraya ulaşılamadı";
inline constexpr const char* kWebRtcUnreadableText = "kamera yanıtı okunamadı";
inline constexpr const char* kWebRtcLostText = "kamera bağlantısı koptu";
// What a video request of a WebRTC camera gets where the hub has no WebRTC stack (the Windows
// edition).
inline constexpr const char* kNoVideoEditionText = "bu sürüm kamera videosu göstermiyor";
// ... and where the video module or the GStreamer it needs is not installed (Linux).
inline constexpr const char* kNoVideoStackText = "kamera videosu için GStreamer kurulu değil";

inline constexpr size_t kSignalAnswerMax = 64 << 10;

struct WebRtcOptions {
  std::string SignalPort = "8000";
  std::chrono::milliseconds SignalTimeout{6000};  // the whole signalling request
  std::chrono::milliseconds Gathering{3000};      // longest wait for our own candidates
  std::chrono::milliseconds PliEvery{2000};       // picture loss indications, so keyframes keep coming
  // A camera that vanishes changes no connection state: with no RTP for this long (counted from
  // the answer) the stream ends as a lost connection. As long as any camera's: a camera whose
  // connection takes a while to set up is not a lost one.
  std::chrono::milliseconds NoRtpTimeout{kNoMediaTimeout};
  std::chrono::milliseconds StackTimeout{10000};  // each step of the WebRTC stack itself
};

// Host candidates only (no STUN or TURN servers); the offer is sent as the Base64 of
// {"sdp": ..., "type": "offer"} with Content-Type text/plain; the answer may be Base64 or plain
// JSON. The offer names the H.264 that browsers offer (packetization mode 1, Constrained Baseline,
// level asymmetry allowed), so that cameras whose stacks match codecs on these parameters accept
// it. The only feedback asked of the camera is
// the picture loss indication.
Opener crealityWebRTC(std::string ip, WebRtcOptions opt = {});

}  // namespace tavlo
