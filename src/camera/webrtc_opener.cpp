#include "camera/webrtc_opener.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/runtime.h"
#include "camera/base64.h"
#include "camera/camera_http.h"
#include "camera/http_snapshot.h"
#include "camera/rtp_keyframe_assembler.h"
#include "camera/video_module_loader.h"

namespace tavlo {

namespace asio = boost::asio;

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count();
}

// What the peer's events share with the opener. The events come from GStreamer's threads until
// the peer's Close returned; the opener keeps this until then.
class WebRtcStream final : public WebRtcPeerEvents, public std::enable_shared_from_this<WebRtcStream> {
 public:
  WebRtcStream(std::shared_ptr<StreamContext> ctx, FrameSink sink, WebRtcOptions opt, asio::any_io_executor strand)
      : Ctx(std::move(ctx)), Sink(std::move(sink)), Opt(opt), Strand(std::move(strand)) {}

  void OnRtp(int track, std::string_view packet) override {
    LastRtp = steadyNanos();
    RtpKeyframeAssembler* assembler = nullptr;
    {
      MutexLock lock(mu_);
      auto at = tracks_.find(track);
      if (at != tracks_.end()) assembler = at->second.get();
    }
    // Only this track's streaming thread uses its assembler.
    if (!assembler) return;
    if (auto keyframe = assembler->Push(packet)) Sink(std::move(*keyframe));
  }
  void OnTrack(int track) override {
    {
      MutexLock lock(mu_);
      tracks_.emplace(track, std::make_unique<RtpKeyframeAssembler>());
    }
    asio::co_spawn(Strand, askForKeyframes(shared_from_this(), track), asio::detached);
  }
  void OnGathered() override { Gathered->Set(); }
  void OnLost() override { Ctx->Fail(Error{kWebRtcLostText}); }
  void OnError(std::string why) override { Ctx->Fail(Error{std::move(why)}); }

  const std::shared_ptr<StreamContext> Ctx;
  const FrameSink Sink;
  const WebRtcOptions Opt;
  const asio::any_io_executor Strand;
  const std::shared_ptr<AsyncEvent> Gathered = std::make_shared<AsyncEvent>();
  std::atomic<int64_t> LastRtp{0};
  std::unique_ptr<WebRtcPeer> Peer;  // set before it starts, closed before this goes

 private:
  // A picture loss indication at once and then every PliEvery, so keyframes keep coming.
  static asio::awaitable<void> askForKeyframes(std::shared_ptr<WebRtcStream> self, int track) {
    // (No co_await inside a condition: GCC 12 destroys such frames twice.)
    for (;;) {
      self->Peer->RequestKeyframe(track);
      const bool awake = co_await self->Ctx->Sleep(self->Opt.PliEvery);
      if (!awake) break;
    }
  }

  Mutex mu_;
  std::map<int, std::unique_ptr<RtpKeyframeAssembler>> tracks_ GUARDED_BY(mu_);
};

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

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the 1: for " ab\n" b is 1 and e is 2, which gives 2 characters.
  return std::string(s.substr(b, e - b + 1));
}

struct Answer {
  std::string Type;
  std::string Sdp;
};

// The answer as Base64 or as plain JSON; nothing when it is no session description.
std::optional<Answer> readAnswer(const std::string& body) {
  std::string text = trim(body);
  if (auto decoded = base64Decode(text)) text = std::move(*decoded);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto type = j.find("type");
  auto sdp = j.find("sdp");
  if (type == j.end() || !type->is_string() || sdp == j.end() || !sdp->is_string()) return std::nullopt;
  Answer a{type->get<std::string>(), sdp->get<std::string>()};
  if (a.Type != "answer" && a.Type != "pranswer" && a.Type != "offer" && a.Type != "rollback") return std::nullopt;
  return a;
}

// From the offer to the remote description; an error ends the stream (nothing when cancelled).
asio::awaitable<Result<>> negotiate(std::shared_ptr<WebRtcStream> s, const std::string& ip) {
  StreamContext& ctx = *s->Ctx;
  WebRtcPeer* peer = s->Peer.get();
  const auto limit = s->Opt.StackTimeout;
  // Lambdas given to blocking() capture only plain pointers and values.
  auto offered = co_await blocking(Runtime::Instance().CameraPool(), [peer, limit] {
    std::string why;
    return peer->CreateOffer(limit, why) ? std::string() : why;
  });
  if (ctx.Ended()) co_return Result<>{};
  if (!offered.empty()) co_return fail(offered);
  co_await ctx.WaitFor(*s->Gathered, s->Opt.Gathering);
  if (ctx.Ended()) co_return Result<>{};

  // The offer with the candidates gathered so far.
  std::string sdp = peer->LocalSdp();
  if (sdp.empty()) co_return fail("WebRTC: teklif oluşturulamadı");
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
  const CameraHttpRequest* reqPtr = &req;
  StreamContext* ctxPtr = s->Ctx.get();
  CameraHttpAnswer a =
      co_await blocking(Runtime::Instance().CameraPool(), [reqPtr, ctxPtr] { return cameraHttp(*reqPtr, ctxPtr); });
  if (ctx.Ended()) co_return Result<>{};
  if (a.Status == 0) co_return fail(kWebRtcUnreachableText);
  if (a.Status != 200) co_return fail(cameraStatusText(a.Status), static_cast<int>(a.Status));

  auto answer = readAnswer(a.Body);
  if (!answer) co_return fail(kWebRtcUnreadableText);
  s->LastRtp = steadyNanos();
  const Answer* answerPtr = &*answer;
  auto set = co_await blocking(Runtime::Instance().CameraPool(), [peer, answerPtr, limit] {
    std::string why;
    return peer->SetRemote(answerPtr->Type, answerPtr->Sdp, limit, why) ? std::string() : why;
  });
  if (ctx.Ended()) co_return Result<>{};
  if (!set.empty()) co_return fail(set);
  co_return Result<>{};
}

asio::awaitable<Result<>> runWebRtc(std::shared_ptr<StreamContext> ctx, FrameSink sink, std::string ip,
                                    WebRtcOptions opt) {
  struct Loaded {
    VideoModule* Module = nullptr;
    std::string Why;
  };
  Loaded loaded = co_await blocking(Runtime::Instance().CameraPool(), [] {
    Loaded l;
    l.Module = loadVideoModule(l.Why);
    return l;
  });
  if (!loaded.Module) {
    if (loaded.Why.empty()) co_return fail(kNoVideoEditionText);
    static std::once_flag logged;
    std::call_once(logged, [&] { logf("Kamera videosu: %s", loaded.Why.c_str()); });
    co_return fail(kNoVideoStackText);
  }

  auto s = std::make_shared<WebRtcStream>(ctx, std::move(sink), opt, co_await asio::this_coro::executor);
  WebRtcStream* raw = s.get();
  VideoModule* module = loaded.Module;
  auto made = co_await blocking(Runtime::Instance().CameraPool(), [module, raw] {
    std::string why;
    raw->Peer = module->NewPeer(raw, why);
    return why;
  });
  if (!s->Peer) co_return fail(made.empty() ? "WebRTC başlatılamadı" : made);
  WebRtcPeer* peer = s->Peer.get();
  // The stream's end ends a blocking call of the peer at once.
  const uint64_t hook = ctx->OnEnd([peer] { peer->Interrupt(); });

  auto started = co_await blocking(Runtime::Instance().CameraPool(), [peer] {
    std::string why;
    return peer->Start(why) ? std::string() : why;
  });
  Result<> res;
  if (!started.empty()) {
    res = fail(started);
  } else {
    res = co_await negotiate(s, ip);
    if (res && !ctx->Ended()) {
      asio::co_spawn(s->Strand, watchRtp(s), asio::detached);
      res = co_await ctx->Wait();
    }
  }
  // Ends the keyframe requests and the watch before the peer goes; an error stays the stream's
  // error (a cancel would hide it from the grabber).
  if (!res) {
    ctx->Fail(res.error());
  } else {
    ctx->Cancel();
  }
  ctx->Forget(hook);
  co_await blocking(Runtime::Instance().CameraPool(), [peer] {
    peer->Close();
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
