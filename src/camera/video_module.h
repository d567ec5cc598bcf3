// The video module: GStreamer's WebRTC stack (webrtcbin) for the Creality cameras, built as a
// library of its own that the hub loads at run time, at the first WebRTC camera stream (as the
// desktop module is loaded at the first window). A hub without Creality video cameras never
// loads GStreamer, and the service package only recommends it.
//
// The module does only what needs GStreamer: one receive-only H.264 peer connection per stream,
// its offer and answer, and its RTP packets handed back as they come. Signalling, the
// depacketiser, the keyframe requests' rhythm and every time limit stay in the hub
// (webrtc_opener.cpp).
//
// Both sides are built from this tree by the same compiler, so the contract is plain C++. Any
// change to these classes raises kVideoModuleVersion; a module of another version is not used.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tavlo {

inline constexpr int kVideoModuleVersion = 1;

// The name of the module's one exported function:
//   extern "C" VideoModule* tavloVideoModule(int version);
// It returns nullptr when `version` is not the module's own.
inline constexpr const char* kVideoModuleEntry = "tavloVideoModule";

// What a peer tells the hub; called from GStreamer's threads, never after Close returned. None
// may block.
class WebRtcPeerEvents {
 public:
  // One RTP packet of an incoming track (numbered from 0 in the order the tracks came).
  virtual void OnRtp(int track, std::string_view packet) = 0;
  // A new incoming track: from now on it can be asked for keyframes.
  virtual void OnTrack(int track) = 0;
  // ICE candidate gathering has completed.
  virtual void OnGathered() = 0;
  // The connection failed or was closed.
  virtual void OnLost() = 0;
  // Something the stream needs failed (a missing element, a pipeline error).
  virtual void OnError(std::string why) = 0;

 protected:
  ~WebRtcPeerEvents() = default;
};

// One receive-only H.264 peer connection. The blocking calls wait at most their limit, and end
// at once when Interrupt is called; run them off the io threads. Thread-safe.
class WebRtcPeer {
 public:
  virtual ~WebRtcPeer() = default;
  // Brings the pipeline up. Blocking.
  virtual bool Start(std::string& why) = 0;
  // Creates the offer and sets it as the local description. Blocking.
  virtual bool CreateOffer(std::chrono::milliseconds limit, std::string& why) = 0;
  // The local description's SDP with the candidates gathered so far.
  virtual std::string LocalSdp() = 0;
  // Sets the camera's answer ("answer", "pranswer", "offer" or "rollback"). Blocking.
  virtual bool SetRemote(const std::string& type, const std::string& sdp, std::chrono::milliseconds limit,
                         std::string& why) = 0;
  // A picture loss indication for the track's sender.
  virtual void RequestKeyframe(int track) = 0;
  // Ends a blocking call that waits now, and every later one, at once.
  virtual void Interrupt() = 0;
  // Brings the pipeline down: no event comes once it returned. Blocking.
  virtual void Close() = 0;
};

class VideoModule {
 public:
  // A new peer reporting to `events`, which must outlive its Close. Blocking the first time (GStreamer
  // scans its plugins); nullptr and `why` when the stack cannot be had.
  virtual std::unique_ptr<WebRtcPeer> NewPeer(WebRtcPeerEvents* events, std::string& why) = 0;
  // Pipelines made and not yet finalized, in this process.
  virtual int LivePipelines() = 0;

 protected:
  ~VideoModule() = default;  // lives as long as the process
};

}  // namespace tavlo
