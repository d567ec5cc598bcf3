#include "camera/gst/gst_webrtc_peer.h"

#define GST_USE_UNSTABLE_API  // webrtc headers
#include <gst/app/gstappsink.h>
#include <gst/sdp/gstsdpmessage.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <utility>

namespace tavlo {

// A promise's reply, shared by the waiting call and GStreamer's thread that gives it.
struct PromiseState {
  std::mutex Mu;
  std::condition_variable Changed;
  bool Replied = false;      // guarded by Mu
  bool Interrupted = false;  // guarded by Mu
};

namespace {

GstFlowReturn onRtp(GstAppSink* appsink, gpointer data) {
  GstCallbackScope seen(data);
  auto* t = static_cast<GstWebRtcPeer::Track*>(data);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_EOS;
  if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      t->Peer->Events()->OnRtp(t->Index, std::string_view(reinterpret_cast<const char*>(map.data), map.size));
      gst_buffer_unmap(buf, &map);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  GstCallbackScope seen(data);
  static_cast<GstWebRtcPeer*>(data)->PadAdded(pad);
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstCallbackScope seen(data);
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    static_cast<GstWebRtcPeer*>(data)->Events()->OnLost();
  }
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstCallbackScope seen(data);
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) static_cast<GstWebRtcPeer*>(data)->Events()->OnGathered();
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  GstCallbackScope seen(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::string text = err && err->message ? err->message : "WebRTC";
    if (err) g_error_free(err);
    static_cast<GstWebRtcPeer*>(data)->Events()->OnError(std::move(text));
  }
  gst_message_unref(msg);  // a sync handler that drops a message owns it
  return GST_BUS_DROP;
}

std::string replyError(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return "";
  GError* err = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  std::string text = err && err->message ? err->message : "WebRTC";
  if (err) g_error_free(err);
  return text;
}

// A promise whose reply wakes the peer's waiting call; its state lives as long as either side.
GstPromise* newPromise(const std::shared_ptr<PromiseState>& state) {
  auto* held = new std::shared_ptr<PromiseState>(state);
  gstPublish(held);
  return gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        GstCallbackScope seen(data);
        auto& s = *static_cast<std::shared_ptr<PromiseState>*>(data);
        {
          std::lock_guard lock(s->Mu);
          s->Replied = true;
        }
        s->Changed.notify_all();
      },
      held,
      [](gpointer data) {
        gstCollect(data);
        delete static_cast<std::shared_ptr<PromiseState>*>(data);
      });
}

}  // namespace

GstWebRtcPeer::~GstWebRtcPeer() { Close(); }

bool GstWebRtcPeer::Build(std::string& why) {
  pipe_ = newPipeline();
  auto webrtc = makeElement("webrtcbin");
  if (!webrtc) {
    why = webrtc.error().Message;
    return false;
  }
  gst_bin_add(GST_BIN(pipe_.get()), *webrtc);
  webrtc_ = *webrtc;
  // No jitter buffering: a still picture is wanted as soon as it is complete.
  g_object_set(webrtc_, "latency", 0u, nullptr);
  // Fields other than the RTP ones become the offer's a=fmtp for the payload type: packetization
  // mode 1 (FU-A and STAP-A), Constrained Baseline at level 3.1, a sender free to send another
  // level than it receives. Without them RFC 6184 reads mode 0 and Baseline level 1.
  CapsPtr caps(gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,rtcp-fb-nack-pli=(boolean)true,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1"));
  GstWebRTCRTPTransceiver* tr = nullptr;
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &tr);
  if (!tr) {
    why = "WebRTC: alıcı eklenemedi";
    return false;
  }
  gst_object_unref(tr);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPadAdded), this);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), this);
  GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipe_.get())));
  gst_bus_set_sync_handler(bus.get(), onBusMessage, this, nullptr);
  gstPublish(this);
  return true;
}

void GstWebRtcPeer::PadAdded(GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto made = makeElement("appsink");
  if (!made) {
    events_->OnError(made.error().Message);
    return;
  }
  GstElement* appsink = *made;
  g_object_set(appsink, "sync", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
  auto track = std::make_unique<Track>();
  track->Peer = this;
  track->Appsink = appsink;
  Track* raw = track.get();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      gst_object_unref(gst_object_ref_sink(appsink));
      return;
    }
    raw->Index = static_cast<int>(tracks_.size());
    tracks_.push_back(std::move(track));
  }
  GstAppSinkCallbacks cb{};
  cb.new_sample = onRtp;
  gstPublish(raw);
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &cb, raw, nullptr);
  gst_bin_add(GST_BIN(pipe_.get()), appsink);
  gst_element_sync_state_with_parent(appsink);
  GstPtr<GstPad> sinkPad(gst_element_get_static_pad(appsink, "sink"));
  if (gst_pad_link(pad, sinkPad.get()) != GST_PAD_LINK_OK) return;
  events_->OnTrack(raw->Index);
}

bool GstWebRtcPeer::Start(std::string& why) {
  if (gst_element_set_state(pipe_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    why = "WebRTC başlatılamadı";
    return false;
  }
  return true;
}

bool GstWebRtcPeer::awaitReply(GstPromise* promise, const std::shared_ptr<PromiseState>& state,
                               std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(mu_);
    if (interrupted_) {
      state->Interrupted = true;
    } else {
      waiting_ = state;
    }
  }
  bool replied = false;
  {
    std::unique_lock lock(state->Mu);
    state->Changed.wait_until(lock, until, [&] { return state->Replied || state->Interrupted; });
    replied = state->Replied;
  }
  {
    std::lock_guard lock(mu_);
    waiting_.reset();
  }
  if (!replied) gst_promise_interrupt(promise);
  return replied;
}

bool GstWebRtcPeer::CreateOffer(std::chrono::milliseconds limit, std::string& why) {
  auto state = std::make_shared<PromiseState>();
  GstPromise* offer = newPromise(state);
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, offer);
  bool ok = awaitReply(offer, state, limit);
  GstWebRTCSessionDescription* desc = nullptr;
  if (ok) {
    const GstStructure* reply = gst_promise_get_reply(offer);
    why = replyError(reply);
    if (reply && why.empty()) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  } else {
    why = "WebRTC yanıt vermedi";
  }
  gst_promise_unref(offer);
  if (!desc) {
    if (why.empty()) why = "WebRTC: teklif oluşturulamadı";
    return false;
  }
  auto localState = std::make_shared<PromiseState>();
  GstPromise* local = newPromise(localState);
  g_signal_emit_by_name(webrtc_, "set-local-description", desc, local);
  gst_webrtc_session_description_free(desc);
  ok = awaitReply(local, localState, limit);
  why = ok ? replyError(gst_promise_get_reply(local)) : "WebRTC yanıt vermedi";
  gst_promise_unref(local);
  return ok && why.empty();
}

std::string GstWebRtcPeer::LocalSdp() {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc_, "local-description", &desc, nullptr);
  if (!desc) return "";
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return sdp;
}

bool GstWebRtcPeer::SetRemote(const std::string& type, const std::string& sdp, std::chrono::milliseconds limit,
                              std::string& why) {
  GstWebRTCSDPType t;
  if (type == "answer") {
    t = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else if (type == "pranswer") {
    t = GST_WEBRTC_SDP_TYPE_PRANSWER;
  } else if (type == "offer") {
    t = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (type == "rollback") {
    t = GST_WEBRTC_SDP_TYPE_ROLLBACK;
  } else {
    why = "WebRTC: oturum tanımı okunamadı";
    return false;
  }
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    why = "WebRTC: oturum tanımı okunamadı";
    return false;
  }
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(t, msg);
  auto state = std::make_shared<PromiseState>();
  GstPromise* set = newPromise(state);
  g_signal_emit_by_name(webrtc_, "set-remote-description", remote, set);
  gst_webrtc_session_description_free(remote);
  const bool ok = awaitReply(set, state, limit);
  why = ok ? replyError(gst_promise_get_reply(set)) : "WebRTC yanıt vermedi";
  gst_promise_unref(set);
  return ok && why.empty();
}

void GstWebRtcPeer::RequestKeyframe(int track) {
  GstElement* appsink = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || track < 0 || track >= static_cast<int>(tracks_.size())) return;
    appsink = GST_ELEMENT(gst_object_ref(tracks_[track]->Appsink));
  }
  // The RTP session turns an upstream key-unit request without all-headers into a PLI for the
  // track's SSRC.
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, FALSE, nullptr);
  gst_element_send_event(appsink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  gst_object_unref(appsink);
}

void GstWebRtcPeer::Interrupt() {
  std::shared_ptr<PromiseState> waiting;
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    waiting = waiting_;
  }
  if (!waiting) return;
  {
    std::lock_guard lock(waiting->Mu);
    waiting->Interrupted = true;
  }
  waiting->Changed.notify_all();
}

void GstWebRtcPeer::Close() {
  Interrupt();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
  pipe_.reset();  // to NULL first: no streaming thread runs any more
  gstCollect(this);
  std::lock_guard lock(mu_);
  for (const auto& t : tracks_) gstCollect(t.get());
}

}  // namespace tavlo
