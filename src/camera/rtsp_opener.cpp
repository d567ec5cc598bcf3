#include "camera/rtsp_opener.h"

#include <gst/app/gstappsink.h>
#include <gst/rtsp/gstrtspmessage.h>
#include <gst/rtsp/gstrtspurl.h>
#include <gst/sdp/gstsdpmessage.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/runtime.h"
#include "camera/base64.h"
#include "camera/gst_support.h"
#include "camera/rtp_keyframe_assembler.h"

namespace tavlo {

namespace asio = boost::asio;

namespace {

// What the GStreamer callbacks share with the opener. The callbacks run on GStreamer's threads;
// the pipeline is brought to NULL (so none runs any more) before this goes.
struct RtspStream {
  std::shared_ptr<StreamContext> Ctx;
  FrameSink Sink;
  GstElement* Appsink = nullptr;  // owned by the pipeline
  std::atomic<bool> Described{false};
  // Steady clock, nanoseconds: when the last RTP packet came, or PLAY was sent; 0 before.
  std::atomic<int64_t> LastMedia{0};
  std::atomic<int> H264Stream{-1};
  Mutex Mu;
  RtpKeyframeAssembler Assembler GUARDED_BY(Mu);
};

// The payload type and stream index of the first H.264 media, with its sprop-parameter-sets.
struct H264Media {
  int Index = -1;
  std::string Sprop;
};

H264Media findH264(const GstSDPMessage* sdp) {
  H264Media found;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      if (!attr->key || !attr->value || std::strcmp(attr->key, "rtpmap") != 0) continue;
      std::string_view v(attr->value);
      auto space = v.find(' ');
      if (space == std::string_view::npos) continue;
      std::string_view enc = v.substr(space + 1);
      if (enc.size() < 5 || g_ascii_strncasecmp(enc.data(), "H264/", 5) != 0) continue;
      std::string pt(v.substr(0, space));
      found.Index = static_cast<int>(i);
      if (const gchar* fmtp = gst_sdp_media_get_attribute_val(m, "fmtp")) {
        std::string_view f(fmtp);
        if (f.starts_with(pt + " ")) {
          constexpr std::string_view kKey = "sprop-parameter-sets=";
          auto at = f.find(kKey);
          if (at != std::string_view::npos) {
            auto rest = f.substr(at + kKey.size());
            found.Sprop = std::string(rest.substr(0, rest.find(';')));
          }
        }
      }
      return found;
    }
  }
  return found;
}

void onSdp(GstElement*, GstSDPMessage* sdp, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<RtspStream*>(data);
  H264Media media = findH264(sdp);
  s->Described = true;
  if (media.Index < 0) {
    // Nothing is selected below, so nothing is set up.
    s->Ctx->Fail(Error{kRtspNoH264Text});
    return;
  }
  std::vector<std::string> sets;
  std::string_view rest(media.Sprop);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (auto unit = base64Decode(rest.substr(0, comma))) sets.push_back(std::move(*unit));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<std::string_view> units(sets.begin(), sets.end());
  {
    MutexLock lock(s->Mu);
    s->Assembler.Seed(units);
  }
  s->H264Stream = media.Index;
}

gboolean onSelectStream(GstElement*, guint num, GstCaps*, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<RtspStream*>(data);
  return static_cast<int>(num) == s->H264Stream.load() ? TRUE : FALSE;
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<RtspStream*>(data);
  GstPtr<GstPad> sinkPad(gst_element_get_static_pad(s->Appsink, "sink"));
  if (!gst_pad_is_linked(sinkPad.get())) gst_pad_link(pad, sinkPad.get());
}

// Every request the client sends: once it says PLAY, the media must flow.
gboolean onBeforeSend(GstElement*, GstRTSPMessage* msg, gpointer data) {
  GstCallbackScope seen(data);
  GstRTSPMethod method{};
  if (gst_rtsp_message_parse_request(msg, &method, nullptr, nullptr) == GST_RTSP_OK && method == GST_RTSP_PLAY) {
    static_cast<RtspStream*>(data)->LastMedia = steadyNanos();
  }
  return TRUE;
}

// Ends the stream when no RTP came for `limit` since PLAY (a camera that answers PLAY and then
// sends nothing keeps the client waiting for ever).
asio::awaitable<void> watchMedia(std::shared_ptr<RtspStream> s, std::chrono::milliseconds limit) {
  const auto step = std::min<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(500));
  const int64_t limitNanos = std::chrono::nanoseconds(limit).count();
  for (;;) {
    const bool awake = co_await s->Ctx->Sleep(step);
    if (!awake) break;
    const int64_t last = s->LastMedia.load();
    if (last != 0 && steadyNanos() - last > limitNanos) {
      s->Ctx->Fail(Error{kRtspNoMediaText});
      break;
    }
  }
}

GstFlowReturn onSample(GstAppSink* appsink, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<RtspStream*>(data);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_EOS;
  s->LastMedia = steadyNanos();
  std::optional<std::string> keyframe;
  if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      MutexLock lock(s->Mu);
      keyframe = s->Assembler.Push(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
      gst_buffer_unmap(buf, &map);
    }
  }
  gst_sample_unref(sample);
  if (keyframe) s->Sink(std::move(*keyframe));
  return GST_FLOW_OK;
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<RtspStream*>(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::string text;
    if (!s->Described) {
      // Before the description came: either no connection at all, or DESCRIBE failed.
      bool connect = err && err->domain == GST_RESOURCE_ERROR && err->code == GST_RESOURCE_ERROR_OPEN_READ_WRITE;
      text = connect ? kRtspUnreachableText : kRtspDescribeText;
    } else {
      text = err && err->message ? err->message : "RTSP";
    }
    if (err) g_error_free(err);
    s->Ctx->Fail(Error{std::move(text)});
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
    s->Ctx->Fail(Error{kRtspEndedText});
  }
  gst_message_unref(msg);  // a sync handler that drops a message owns it
  return GST_BUS_DROP;
}

// Builds the pipeline rtspsrc ! appsink (RTP packets); nothing runs yet.
Result<Pipeline> buildPipeline(RtspStream* s, const std::string& address, const std::string& accessCode,
                               const RtspOptions& opt) {
  Pipeline pipe = newPipeline();
  auto src = makeElement("rtspsrc");
  if (!src) return std::unexpected(src.error());
  gst_bin_add(GST_BIN(pipe.get()), *src);
  auto sink = makeElement("appsink");
  if (!sink) return std::unexpected(sink.error());
  gst_bin_add(GST_BIN(pipe.get()), *sink);
  s->Appsink = *sink;

  g_object_set(*src, "location", address.c_str(), "user-id", "bblp", "user-pw", accessCode.c_str(),
               "tls-validation-flags", 0u, "tcp-timeout",
               static_cast<guint64>(std::chrono::duration_cast<std::chrono::microseconds>(opt.Timeout).count()),
               // No jitter buffering: a still picture is wanted as soon as it is complete.
               "latency", 0u,
               // Up to 3 s (GStreamer's default is 0.1 s) to say TEARDOWN on a busy machine, so the
               // printer's few stream sessions are not left to time out.
               "teardown-timeout", static_cast<guint64>(3'000'000'000), nullptr);
  g_signal_connect(*src, "on-sdp", G_CALLBACK(onSdp), s);
  g_signal_connect(*src, "select-stream", G_CALLBACK(onSelectStream), s);
  g_signal_connect(*src, "pad-added", G_CALLBACK(onPadAdded), s);
  g_signal_connect(*src, "before-send", G_CALLBACK(onBeforeSend), s);

  g_object_set(*sink, "sync", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks cb{};
  cb.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(*sink), &cb, s, nullptr);

  GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipe.get())));
  gst_bus_set_sync_handler(bus.get(), onBusMessage, s, nullptr);
  gstPublish(s);
  return pipe;
}

asio::awaitable<Result<>> runRtsp(std::shared_ptr<StreamContext> ctx, FrameSink sink, std::string address,
                                  std::string accessCode, RtspOptions opt) {
  GstRTSPUrl* url = nullptr;
  const bool schemeOk = address.starts_with("rtsp://") || address.starts_with("rtsps://");
  if (!schemeOk || gst_rtsp_url_parse(address.c_str(), &url) != GST_RTSP_OK || !url || !url->host || !*url->host) {
    if (url) gst_rtsp_url_free(url);
    co_return fail(kRtspBadAddressText);
  }
  gst_rtsp_url_free(url);

  Result<> init = co_await blocking(Runtime::Instance().CameraPool(), [] { return ensureGst(); });
  if (!init) co_return init;

  auto s = std::make_shared<RtspStream>();
  s->Ctx = ctx;
  s->Sink = std::move(sink);
  auto built = buildPipeline(s.get(), address, accessCode, opt);
  if (!built) co_return std::unexpected(built.error());
  // Released on the blocking pool (going to NULL waits for GStreamer's threads) before `s`, the
  // callbacks' data, goes. Lambdas given to blocking() capture only plain pointers.
  Pipeline pipe = std::move(*built);
  Pipeline* pipeSlot = &pipe;

  GstStateChangeReturn started = co_await blocking(
      Runtime::Instance().CameraPool(), [p = pipe.get()] { return gst_element_set_state(p, GST_STATE_PLAYING); });
  Result<> res;
  if (started == GST_STATE_CHANGE_FAILURE) {
    res = fail(kRtspUnreachableText);
  } else {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, watchMedia(s, opt.NoMedia), asio::detached);
    res = co_await ctx->Wait();
  }
  co_await blocking(Runtime::Instance().CameraPool(), [pipeSlot, raw = s.get()] {
    pipeSlot->reset();
    gstCollect(raw);
    return 0;
  });
  co_return res;
}

}  // namespace

bool videoSupported() { return true; }

Opener bambuRTSP(std::string address, std::string accessCode, RtspOptions opt) {
  return [address = std::move(address), code = std::move(accessCode), opt](std::shared_ptr<StreamContext> ctx,
                                                                           FrameSink sink) {
    return runRtsp(std::move(ctx), std::move(sink), address, code, opt);
  };
}

}  // namespace tavlo
