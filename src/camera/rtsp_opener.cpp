#include "camera/rtsp_opener.h"

#include <gst/app/gstappsink.h>
#include <gst/rtsp/gstrtspurl.h>
#include <gst/sdp/gstsdpmessage.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/runtime.h"
#include "camera/base64.h"
#include "camera/gst_support.h"
#include "camera/h264.h"
#include "camera/sps_cache.h"

namespace tavlo {

namespace asio = boost::asio;

namespace {

// What the GStreamer callbacks share with the opener. The callbacks run on GStreamer's threads;
// the pipeline is brought to NULL (so none runs any more) before this goes.
struct RtspStream {
  std::shared_ptr<StreamContext> Ctx;
  FrameSink Sink;
  GstElement* Depay = nullptr;  // owned by the pipeline
  std::atomic<bool> Described{false};
  std::atomic<int> H264Stream{-1};
  Mutex Mu;
  SpsCache Cache GUARDED_BY(Mu);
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
    s->Cache.Seed(units);
  }
  s->H264Stream = media.Index;
}

gboolean onSelectStream(GstElement*, guint num, GstCaps*, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<RtspStream*>(data);
  return static_cast<int>(num) == s->H264Stream.load() ? TRUE : FALSE;
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<RtspStream*>(data);
  GstPtr<GstPad> sinkPad(gst_element_get_static_pad(s->Depay, "sink"));
  if (!gst_pad_is_linked(sinkPad.get())) gst_pad_link(pad, sinkPad.get());
}

GstFlowReturn onSample(GstAppSink* appsink, gpointer data) {
  GstCallbackScope seen(data);
  auto* s = static_cast<RtspStream*>(data);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_EOS;
  std::optional<std::string> keyframe;
  if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      auto units = splitAnnexB(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
      {
        MutexLock lock(s->Mu);
        keyframe = s->Cache.Keyframe(units);
      }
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

// Builds the pipeline rtspsrc ! rtph264depay ! appsink; nothing runs yet.
Result<Pipeline> buildPipeline(RtspStream* s, const std::string& address, const std::string& accessCode,
                               const RtspOptions& opt) {
  Pipeline pipe = newPipeline();
  auto src = makeElement("rtspsrc");
  if (!src) return std::unexpected(src.error());
  gst_bin_add(GST_BIN(pipe.get()), *src);
  auto depay = makeElement("rtph264depay");
  if (!depay) return std::unexpected(depay.error());
  gst_bin_add(GST_BIN(pipe.get()), *depay);
  auto sink = makeElement("appsink");
  if (!sink) return std::unexpected(sink.error());
  gst_bin_add(GST_BIN(pipe.get()), *sink);
  if (!gst_element_link(*depay, *sink)) return fail("rtph264depay ! appsink");
  s->Depay = *depay;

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

  CapsPtr caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  g_object_set(*sink, "caps", caps.get(), "sync", FALSE, "max-buffers", 4u, "drop", TRUE, nullptr);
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
  if (!schemeOk || gst_rtsp_url_parse(address.c_str(), &url) != GST_RTSP_OK || !url || !url->host ||
      !*url->host) {
    if (url) gst_rtsp_url_free(url);
    co_return fail(kRtspBadAddressText);
  }
  gst_rtsp_url_free(url);

  Result<> init = co_await blocking([] { return ensureGst(); });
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

  GstStateChangeReturn started = co_await blocking([p = pipe.get()] {
    return gst_element_set_state(p, GST_STATE_PLAYING);
  });
  Result<> res;
  if (started == GST_STATE_CHANGE_FAILURE) {
    res = fail(kRtspUnreachableText);
  } else {
    res = co_await ctx->Wait();
  }
  co_await blocking([pipeSlot, raw = s.get()] {
    pipeSlot->reset();
    gstCollect(raw);
    return 0;
  });
  co_return res;
}

}  // namespace

Opener bambuRTSP(std::string address, std::string accessCode, RtspOptions opt) {
  return [address = std::move(address), code = std::move(accessCode), opt](std::shared_ptr<StreamContext> ctx,
                                                                            FrameSink sink) {
    return runRtsp(std::move(ctx), std::move(sink), address, code, opt);
  };
}

}  // namespace tavlo
