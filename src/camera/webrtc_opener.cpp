/*
 * Negotiates a receive-only H.264 session with a camera over one HTTP exchange and turns the RTP
 * of each incoming track into keyframes for the sink. The opener's coroutine takes the steps in
 * order, from offer to remote description, then waits for the context to end. Meanwhile
 * GStreamer's threads report back through the shared stream state: packet times, the gathering
 * event, new tracks and failures. Teardown first ends the context, which stops the detached helper
 * coroutines, and then brings the pipeline down while the callbacks' data still exists.
 */
#include "camera/webrtc_opener.h"

#define GST_USE_UNSTABLE_API  // webrtc headers
#include <gst/app/gstappsink.h>
#include <gst/sdp/gstsdpmessage.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/runtime.h"
#include "camera/base64.h"
#include "camera/camera_http.h"
#include "camera/gst_support.h"
#include "camera/http_snapshot.h"
#include "camera/rtp_keyframe_assembler.h"

namespace tavlo {

namespace asio = boost::asio;

namespace {

struct WebRtcStream;

// One incoming track with its own access-unit buffer and SPS/PPS cache. Only its appsink's
// streaming thread touches the assembler.
struct Track {
  // A plain back pointer is enough: the stream owns its tracks and so outlives them.
  WebRtcStream* Stream = nullptr;
  GstElement* Appsink = nullptr;  // owned by the pipeline
  RtpKeyframeAssembler Assembler;
};

// What the GStreamer callbacks share with the opener; the pipeline goes to NULL (no callback
// runs any more) before this goes.
struct WebRtcStream {
  std::shared_ptr<StreamContext> Ctx;
  FrameSink Sink;
  WebRtcOptions Opt;
  // The executor of the opener's coroutine. Helpers started from GStreamer's threads are spawned
  // on it, since the context's waits must run on the stream's strand.
  asio::any_io_executor Strand;
  GstElement* Pipeline = nullptr;  // owned by the opener
  GstElement* Webrtc = nullptr;    // owned by the pipeline
  std::shared_ptr<AsyncEvent> Gathered = std::make_shared<AsyncEvent>();
  // Shared by all tracks, and also set just before the answer is applied, so the silence watch has
  // a starting point even when no packet ever comes.
  std::atomic<int64_t> LastRtp{0};  // steady clock, nanoseconds
  Mutex Mu;
  // Callbacks hold plain Track pointers; the unique_ptr keeps each address the same when the
  // vector grows.
  std::vector<std::unique_ptr<Track>> Tracks GUARDED_BY(Mu);
};

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count();
}

GstFlowReturn onRtp(GstAppSink* appsink, gpointer data) {
  GstCallbackScope seen(data);
  auto* t = static_cast<Track*>(data);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_EOS;
  // Counted before the packet is parsed, so a packet that completes no keyframe still shows that
  // the camera is sending.
  t->Stream->LastRtp = steadyNanos();
  std::optional<std::string> keyframe;
  if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      keyframe = t->Assembler.Push(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
      gst_buffer_unmap(buf, &map);
    }
  }
  gst_sample_unref(sample);
  // The keyframe is a string of its own, so it can be passed on after the buffer is unmapped and
  // the sample released.
  if (keyframe) t->Stream->Sink(std::move(*keyframe));
  return GST_FLOW_OK;
}

void sendPictureLossIndication(GstElement* appsink) {
  // The RTP session turns an upstream key-unit request without all-headers into a PLI for the
  // track's SSRC.
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, FALSE, nullptr);
  // The event takes over the structure and the send takes over the event, so there is nothing to
  // free here.
  gst_element_send_event(appsink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
}

asio::awaitable<void> askForKeyframes(std::shared_ptr<StreamContext> ctx, GstElement* appsink,
                                      std::chrono::milliseconds every) {
  // This coroutine is detached and may still be asleep when the pipeline is released; its own
  // reference keeps the appsink valid until it wakes and leaves.
  GstPtr<GstElement> keep(GST_ELEMENT(gst_object_ref(appsink)));
  // (No co_await inside a condition: GCC 12 destroys such frames twice.)
  for (;;) {
    // The first request goes out before any sleep, so a new track need not wait a whole interval
    // for its first IDR picture.
    sendPictureLossIndication(appsink);
    const bool awake = co_await ctx->Sleep(every);
    if (!awake) break;
  }
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<WebRtcStream*>(data);
  // The signal fires for pads of both directions; received media comes out of source pads.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto made = makeElement("appsink");
  if (!made) {
    s->Ctx->Fail(made.error());
    return;
  }
  GstElement* appsink = *made;
  // Samples are handed over as they arrive instead of at their clock time. When 64 are waiting,
  // the oldest is dropped rather than the pipeline blocked; the assembler then sees a gap in the
  // sequence numbers and discards the access unit it touches.
  g_object_set(appsink, "sync", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
  auto track = std::make_unique<Track>();
  track->Stream = s;
  track->Appsink = appsink;
  GstAppSinkCallbacks cb{};
  cb.new_sample = onRtp;
  gstPublish(track.get());
  // The pointer stays good after the move into Tracks below, which passes on ownership without
  // moving the object.
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &cb, track.get(), nullptr);
  {
    MutexLock lock(s->Mu);
    s->Tracks.push_back(std::move(track));
  }
  gst_bin_add(GST_BIN(s->Pipeline), appsink);
  // An element added to a running bin does not follow its state by itself; without this the
  // appsink would stay inactive and take no data.
  gst_element_sync_state_with_parent(appsink);
  GstPtr<GstPad> sinkPad(gst_element_get_static_pad(appsink, "sink"));
  if (gst_pad_link(pad, sinkPad.get()) != GST_PAD_LINK_OK) return;
  asio::co_spawn(s->Strand, askForKeyframes(s->Ctx, appsink, s->Opt.PliEvery), asio::detached);
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<WebRtcStream*>(data);
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  // A merely disconnected peer may recover, so that state does not end the stream here; if packets
  // stay away, watchRtp does.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    s->Ctx->Fail(Error{kWebRtcLostText});
  }
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<WebRtcStream*>(data);
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  // Lets negotiate send the offer before its gathering limit has passed.
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) s->Gathered->Set();
}

// A promise of the WebRTC stack whose reply wakes a coroutine; the event lives as long as the
// promise, however the wait ends.
struct Promise {
  std::shared_ptr<AsyncEvent> Replied = std::make_shared<AsyncEvent>();
  GstPromise* P = nullptr;
  Promise() {
    // A heap copy of the shared pointer goes to the GstPromise, whose destroy callback deletes it.
    // A reply that comes after this object is gone therefore still has an event to set.
    auto* replied = new std::shared_ptr<AsyncEvent>(Replied);
    gstPublish(replied);
    P = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          GstCallbackScope seen(data);
          (*static_cast<std::shared_ptr<AsyncEvent>*>(data))->Set();
        },
        replied,
        [](gpointer data) {
          gstCollect(data);
          delete static_cast<std::shared_ptr<AsyncEvent>*>(data);
        });
  }
  ~Promise() {
    // Nobody waits for an answer any more when the wait timed out or the context ended, so the
    // promise is interrupted before our reference is dropped.
    if (!Replied->IsSet()) gst_promise_interrupt(P);
    gst_promise_unref(P);
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
};

// Separates the two reasons a wait can go unanswered: an ended context stops negotiation quietly,
// a timeout is an error.
enum class Waited { kReplied, kEnded, kTimedOut };

asio::awaitable<Waited> waitReply(StreamContext& ctx, Promise& promise, std::chrono::milliseconds limit) {
  const bool replied = co_await ctx.WaitFor(*promise.Replied, limit);
  if (replied) co_return Waited::kReplied;
  // WaitFor gives false for both cases. If the limit passed and the context has ended as well,
  // this counts as ended.
  co_return ctx.Ended() ? Waited::kEnded : Waited::kTimedOut;
}

std::string replyError(const GstStructure* reply) {
  // An empty text means no error, and a missing reply gives the same; the offer step therefore
  // checks separately that a description came.
  if (!reply || !gst_structure_has_field(reply, "error")) return "";
  GError* err = nullptr;
  // This yields a copy of the error, which is freed below once its text is taken.
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  std::string text = err && err->message ? err->message : "WebRTC";
  if (err) g_error_free(err);
  return text;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the 1: for " ab\n" b is 1 and e is 2, which gives 2 characters.
  return std::string(s.substr(b, e - b + 1));
}

struct Answer {
  GstWebRTCSDPType Type;
  std::string Sdp;
};

// The answer as Base64 or as plain JSON; nothing when it is no session description.
std::optional<Answer> readAnswer(const std::string& body) {
  std::string text = trim(body);
  // When decoding gives nothing, the trimmed text itself is parsed as JSON.
  if (auto decoded = base64Decode(text)) text = std::move(*decoded);
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next check.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto type = j.find("type");
  auto sdp = j.find("sdp");
  // The string types are checked first because get_ref and get throw on a value of another type.
  if (type == j.end() || !type->is_string() || sdp == j.end() || !sdp->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  Answer a;
  if (t == "answer") {
    a.Type = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else if (t == "pranswer") {
    a.Type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  } else if (t == "offer") {
    a.Type = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (t == "rollback") {
    a.Type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
  } else {
    return std::nullopt;
  }
  a.Sdp = sdp->get<std::string>();
  return a;
}

// Builds webrtcbin with one receive-only H.264 transceiver; nothing runs yet.
Result<Pipeline> buildPipeline(WebRtcStream* s) {
  Pipeline pipe = newPipeline();
  auto webrtc = makeElement("webrtcbin");
  if (!webrtc) return std::unexpected(webrtc.error());
  gst_bin_add(GST_BIN(pipe.get()), *webrtc);
  // These pointers remain valid when the Pipeline is moved to the caller: ownership moves, the
  // elements do not.
  s->Pipeline = pipe.get();
  s->Webrtc = *webrtc;
  // No jitter buffering: a still picture is wanted as soon as it is complete.
  g_object_set(*webrtc, "latency", 0u, nullptr);
  // Fields other than the RTP ones become the offer's a=fmtp for the payload type: packetization
  // mode 1 (FU-A and STAP-A), Constrained Baseline at level 3.1, a sender free to send another
  // level than it receives. Without them RFC 6184 reads mode 0 and Baseline level 1.
  CapsPtr caps(gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,rtcp-fb-nack-pli=(boolean)true,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1"));
  GstWebRTCRTPTransceiver* tr = nullptr;
  // Without a transceiver the offer would have no media section for the camera to answer.
  g_signal_emit_by_name(*webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &tr);
  if (!tr) return fail("WebRTC: alıcı eklenemedi");
  // The signal returned a reference of our own; webrtcbin keeps the transceiver.
  gst_object_unref(tr);
  // The handlers are connected while the pipeline is not yet running, so no pad or state change is
  // missed.
  g_signal_connect(*webrtc, "pad-added", G_CALLBACK(onPadAdded), s);
  g_signal_connect(*webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), s);
  g_signal_connect(*webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), s);
  gstPublish(s);
  return pipe;
}

asio::awaitable<void> watchRtp(std::shared_ptr<WebRtcStream> s) {
  // Four checks per limit, but no more than 500 ms apart: a limit of 1000 ms is checked every 250
  // ms, one of 10 s every 500 ms. Silence is thus noticed about one step late at worst.
  const auto step = std::min<std::chrono::milliseconds>(s->Opt.NoRtpTimeout / 4, std::chrono::milliseconds(500));
  for (;;) {
    const bool awake = co_await s->Ctx->Sleep(step);
    if (!awake) break;
    if (steadyNanos() - s->LastRtp.load() > std::chrono::nanoseconds(s->Opt.NoRtpTimeout).count()) {
      s->Ctx->Fail(Error{kWebRtcLostText});
      break;
    }
  }
}

// From the offer to the remote description; an error ends the stream (nothing when cancelled).
asio::awaitable<Result<>> negotiate(std::shared_ptr<WebRtcStream> s, const std::string& ip) {
  StreamContext& ctx = *s->Ctx;
  const auto stackTimeout = fail("WebRTC yanıt vermedi");
  {
    Promise offer;
    g_signal_emit_by_name(s->Webrtc, "create-offer", nullptr, offer.P);
    Waited w = co_await waitReply(ctx, offer, s->Opt.StackTimeout);
    if (w == Waited::kEnded) co_return Result<>{};
    if (w == Waited::kTimedOut) co_return stackTimeout;
    // The reply belongs to the promise and may be read only while that lives; the description
    // taken from it below is a copy that must be freed.
    const GstStructure* reply = gst_promise_get_reply(offer.P);
    if (auto e = replyError(reply); !e.empty()) co_return fail(e);
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) co_return fail("WebRTC: teklif oluşturulamadı");
    Promise local;
    // Applying the local description is what starts candidate gathering, so it must come before
    // the wait on Gathered.
    g_signal_emit_by_name(s->Webrtc, "set-local-description", desc, local.P);
    gst_webrtc_session_description_free(desc);
    w = co_await waitReply(ctx, local, s->Opt.StackTimeout);
    if (w == Waited::kEnded) co_return Result<>{};
    if (w == Waited::kTimedOut) co_return stackTimeout;
    if (auto e = replyError(gst_promise_get_reply(local.P)); !e.empty()) co_return fail(e);
  }
  // The result is ignored: running out of time is no error here, and the offer goes out with fewer
  // candidates.
  co_await ctx.WaitFor(*s->Gathered, s->Opt.Gathering);
  if (ctx.Ended()) co_return Result<>{};

  // The offer with the candidates gathered so far.
  std::string sdp;
  {
    GstWebRTCSessionDescription* desc = nullptr;
    // Read back from webrtcbin because the description made by create-offer predates gathering.
    // Candidates travel only inside this text; none are sent afterwards.
    g_object_get(s->Webrtc, "local-description", &desc, nullptr);
    if (!desc) co_return fail("WebRTC: teklif oluşturulamadı");
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(desc);
  }
  nlohmann::ordered_json offer;
  offer["sdp"] = sdp;
  offer["type"] = "offer";
  CameraHttpRequest req;
  req.Method = "POST";
  req.URL = "http://" + ip + ":" + s->Opt.SignalPort + "/call/webrtc_local";
  req.ContentType = "text/plain";
  req.Body = base64Encode(offer.dump());
  req.Timeout = s->Opt.SignalTimeout;
  req.MaxBody = kSignalAnswerMax;
  // The request and the context outlive the blocking call, since this coroutine's frame stays
  // suspended until it returns.
  const CameraHttpRequest* reqPtr = &req;
  StreamContext* ctxPtr = s->Ctx.get();
  CameraHttpAnswer a =
      co_await blocking(Runtime::Instance().CameraPool(), [reqPtr, ctxPtr] { return cameraHttp(*reqPtr, ctxPtr); });
  // Checked before the status, so a request cut short by a cancel is not reported as an
  // unreachable camera.
  if (ctx.Ended()) co_return Result<>{};
  if (a.Status == 0) co_return fail(kWebRtcUnreachableText);
  if (a.Status != 200) co_return fail(cameraStatusText(a.Status), static_cast<int>(a.Status));

  auto answer = readAnswer(a.Body);
  if (!answer) co_return fail(kWebRtcUnreadableText);
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(answer->Sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    co_return fail("WebRTC: oturum tanımı okunamadı");
  }
  // The new description takes over msg, so freeing remote frees both.
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(answer->Type, msg);
  // Media may flow once the answer is applied. If this were left at 0, the watch would measure
  // from the clock's epoch and could end the stream at its first check.
  s->LastRtp = steadyNanos();
  Promise set;
  g_signal_emit_by_name(s->Webrtc, "set-remote-description", remote, set.P);
  gst_webrtc_session_description_free(remote);
  Waited w = co_await waitReply(ctx, set, s->Opt.StackTimeout);
  if (w == Waited::kEnded) co_return Result<>{};
  if (w == Waited::kTimedOut) co_return stackTimeout;
  if (auto e = replyError(gst_promise_get_reply(set.P)); !e.empty()) co_return fail(e);
  co_return Result<>{};
}

asio::awaitable<Result<>> runWebRtc(std::shared_ptr<StreamContext> ctx, FrameSink sink, std::string ip,
                                    WebRtcOptions opt) {
  Result<> init = co_await blocking(Runtime::Instance().CameraPool(), [] { return ensureGst(); });
  if (!init) co_return init;

  auto s = std::make_shared<WebRtcStream>();
  s->Ctx = ctx;
  s->Sink = std::move(sink);
  s->Opt = opt;
  // This coroutine's own executor, so the helpers share its strand.
  s->Strand = co_await asio::this_coro::executor;
  auto built = buildPipeline(s.get());
  if (!built) co_return std::unexpected(built.error());
  // Released on the blocking pool (going to NULL waits for GStreamer's threads) before `s`, the
  // callbacks' data, goes. Lambdas given to blocking() capture only plain pointers.
  Pipeline pipe = std::move(*built);
  Pipeline* pipeSlot = &pipe;
  WebRtcStream* raw = s.get();

  GstStateChangeReturn started = co_await blocking(
      Runtime::Instance().CameraPool(), [p = pipe.get()] { return gst_element_set_state(p, GST_STATE_PLAYING); });
  Result<> res;
  if (started == GST_STATE_CHANGE_FAILURE) {
    res = fail("WebRTC başlatılamadı");
  } else {
    res = co_await negotiate(s, ip);
    // Negotiation also returns without an error when the context ended, and then there is nothing
    // to watch or wait for.
    if (res && !ctx->Ended()) {
      // The watch holds its own share of the stream, which may therefore live a little longer than
      // this coroutine.
      asio::co_spawn(s->Strand, watchRtp(s), asio::detached);
      res = co_await ctx->Wait();
    }
  }
  // Ends the keyframe requests and the watch before the pipeline goes; an error stays the
  // stream's error (a cancel would hide it from the grabber).
  if (!res) {
    ctx->Fail(res.error());
  } else {
    ctx->Cancel();
  }
  co_await blocking(Runtime::Instance().CameraPool(), [pipeSlot, raw] {
    // Going to NULL can change the connection state; with the handlers disconnected first, that no
    // longer reaches the stream.
    g_signal_handlers_disconnect_by_data(raw->Webrtc, raw);
    pipeSlot->reset();
    gstCollect(raw);
    // The tracks are collected only after the pipeline is released, when no callback can use one
    // or add another.
    MutexLock lock(raw->Mu);
    for (const auto& t : raw->Tracks) gstCollect(t.get());
    return 0;
  });
  co_return res;
}

}  // namespace

Opener crealityWebRTC(std::string ip, WebRtcOptions opt) {
  // The opener keeps its own address and options and passes copies to each run, so it can be
  // called again for a new stream.
  return [ip = std::move(ip), opt](std::shared_ptr<StreamContext> ctx, FrameSink sink) {
    return runWebRtc(std::move(ctx), std::move(sink), ip, opt);
  };
}

}  // namespace tavlo
