// The video module's peer connection: webrtcbin with one receive-only H.264 transceiver, an
// appsink per incoming track handing its RTP packets to the hub as they come.
//
// Thread-safety: every call may come from any thread. GStreamer's threads call the events; once
// Close returned none does.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/gst/gst_support.h"
#include "camera/video_module.h"

namespace tavlo {

struct PromiseState;

class GstWebRtcPeer final : public WebRtcPeer {
 public:
  explicit GstWebRtcPeer(WebRtcPeerEvents* events) : events_(events) {}
  ~GstWebRtcPeer() override;
  GstWebRtcPeer(const GstWebRtcPeer&) = delete;
  GstWebRtcPeer& operator=(const GstWebRtcPeer&) = delete;

  // Makes the pipeline; nothing runs yet.
  bool Build(std::string& why);

  bool Start(std::string& why) override;
  bool CreateOffer(std::chrono::milliseconds limit, std::string& why) override;
  std::string LocalSdp() override;
  bool SetRemote(const std::string& type, const std::string& sdp, std::chrono::milliseconds limit,
                 std::string& why) override;
  void RequestKeyframe(int track) override;
  void Interrupt() override;
  void Close() override;

  // For the callbacks of GStreamer's threads.
  struct Track {
    GstWebRtcPeer* Peer = nullptr;
    int Index = 0;
    GstElement* Appsink = nullptr;  // owned by the pipeline
  };
  void PadAdded(GstPad* pad);
  WebRtcPeerEvents* Events() const { return events_; }

 private:
  // Waits for a promise's reply within `limit` or until Interrupt; false (and the promise
  // interrupted) otherwise.
  bool awaitReply(GstPromise* promise, const std::shared_ptr<PromiseState>& state, std::chrono::milliseconds limit);

  WebRtcPeerEvents* const events_;
  Pipeline pipe_;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline

  std::mutex mu_;
  bool interrupted_ = false;                  // guarded by mu_
  std::shared_ptr<PromiseState> waiting_;  // guarded by mu_: the promise a call waits for
  bool closed_ = false;       // guarded by mu_
  std::vector<std::unique_ptr<Track>> tracks_;  // guarded by mu_
};

}  // namespace tavlo
