#include "camera/rtsp_opener.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "camera/rtp_keyframe_assembler.h"
#include "camera/sdp_reader.h"

namespace tavlo {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// A session time-out the camera does not give is RTSP's default.
constexpr std::chrono::seconds kDefaultSessionTimeout{60};

bool containsNoCase(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
         }) != hay.end();
}

// The RTP channel of "RTP/AVP/TCP;unicast;interleaved=0-1"; nothing for another transport.
std::optional<uint8_t> interleavedChannel(std::string_view transport) {
  if (!containsNoCase(transport.substr(0, transport.find(';')), "/TCP")) return std::nullopt;
  constexpr std::string_view kKey = "interleaved=";
  auto at = transport.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = transport.substr(at + kKey.size());
  unsigned ch = 0;
  auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), ch);
  if (err != std::errc() || end == v.data() || ch > 255) return std::nullopt;
  return static_cast<uint8_t>(ch);
}

struct Session {
  std::string Id;
  std::chrono::seconds Timeout = kDefaultSessionTimeout;
};

// "12345678;timeout=60"
std::optional<Session> sessionOf(std::string_view header) {
  Session s;
  auto semi = header.find(';');
  s.Id = std::string(header.substr(0, semi));
  while (!s.Id.empty() && s.Id.back() == ' ') s.Id.pop_back();
  if (s.Id.empty() || s.Id.size() > 256) return std::nullopt;
  if (semi != std::string_view::npos) {
    std::string_view rest = header.substr(semi + 1);
    auto at = rest.find("timeout=");
    if (at != std::string_view::npos) {
      std::string_view v = rest.substr(at + 8);
      unsigned secs = 0;
      auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), secs);
      if (err == std::errc() && end != v.data() && secs > 0) s.Timeout = std::chrono::seconds(std::min(secs, 3600u));
    }
  }
  return s;
}

std::string refused(int status) {
  char text[96];
  std::snprintf(text, sizeof text, kRtspRefusedText, status);
  return text;
}

// What the frame callback shares with the stream; touched only on the stream's strand.
struct Media {
  FrameSink Sink;
  std::shared_ptr<StreamContext> Ctx;
  RtpKeyframeAssembler Assembler;
  int RtpChannel = -1;
  MonoTime LastMedia{};
};

// The base the description's controls are relative to: its Content-Base, else its
// Content-Location, else the address asked for; a base naming another server is not taken.
RtspUrl baseOf(const RtspMessage& describe, const RtspUrl& asked) {
  for (const char* name : {"Content-Base", "Content-Location"}) {
    if (auto h = describe.Header(name)) {
      if (auto u = parseRtspUrl(*h); u && u->SameOrigin(asked)) return *u;
    }
  }
  return asked;
}

// GCC 12 takes Asio's recycling frame allocator for a mismatched new/delete pair when it
// inlines this coroutine (optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// From the connection to the end of the stream; an error ends it (none when it was cancelled).
// `played` is set once SETUP succeeded, so the caller says TEARDOWN.
asio::awaitable<Result<>> stream(std::shared_ptr<StreamContext> ctx, std::shared_ptr<Media> media,
                                 std::shared_ptr<RtspClient> client, RtspUrl url, RtspOptions opt,
                                 std::optional<RtspUrl>& played) {
  const bool connected = co_await client->Connect(ctx);
  if (ctx->Ended()) co_return Result<>{};
  if (!connected) co_return fail(kRtspUnreachableText);

  // (Header lists are named: GCC 12 cannot keep a braced list of literals across co_await.)
  const std::vector<std::string> none;
  auto options = co_await client->Request("OPTIONS", url, none, ctx.get(), opt.Timeout);
  if (ctx->Ended()) co_return Result<>{};
  if (!options) co_return fail(kRtspDescribeText);
  // A camera that lists GET_PARAMETER is kept alive with it; others with OPTIONS.
  const bool getParameter = options->Status / 100 == 2 && containsNoCase(options->Header("Public").value_or(""),
                                                                          "GET_PARAMETER");

  const std::vector<std::string> accept{std::string("Accept: application/sdp")};
  auto describe = co_await client->Request("DESCRIBE", url, accept, ctx.get(), opt.Timeout);
  if (ctx->Ended()) co_return Result<>{};
  // Anything but 200 fails here, redirects too: the access code goes to this camera only.
  if (!describe || describe->Status != 200) co_return fail(kRtspDescribeText);
  auto h264 = findH264(describe->Body);
  if (!h264) co_return fail(kRtspNoH264Text);
  const RtspUrl base = baseOf(*describe, url);
  auto setupUrl = resolveControl(base, h264->Control);
  if (!setupUrl) co_return fail(kRtspDescribeText);
  {
    std::vector<std::string_view> sets(h264->ParameterSets.begin(), h264->ParameterSets.end());
    media->Assembler.Seed(sets);
  }

  const std::vector<std::string> transport{std::string("Transport: RTP/AVP/TCP;unicast;interleaved=0-1")};
  auto setup = co_await client->Request("SETUP", *setupUrl, transport, ctx.get(), opt.Timeout);
  if (ctx->Ended()) co_return Result<>{};
  if (!setup) co_return std::unexpected(setup.error());
  if (setup->Status / 100 != 2) co_return fail(refused(setup->Status), setup->Status);
  auto channel = interleavedChannel(setup->Header("Transport").value_or(""));
  if (!channel) co_return fail(kRtspTransportText);
  auto session = sessionOf(setup->Header("Session").value_or(""));
  if (!session) co_return fail(kRtspBadReplyText);
  client->SetSession(session->Id);
  media->RtpChannel = *channel;

  // Aggregate control when the description gives one, else the media's own.
  std::optional<RtspUrl> playUrl = h264->SessionControl.empty() ? setupUrl : resolveControl(base, h264->SessionControl);
  if (!playUrl) playUrl = setupUrl;
  played = playUrl;
  client->OnFrame([media](uint8_t ch, std::string_view packet) {
    if (ch != media->RtpChannel) return;  // RTCP, or a channel nobody set up
    media->LastMedia = monoNow();
    if (auto keyframe = media->Assembler.Push(packet); keyframe && !media->Ctx->Ended()) {
      media->Sink(std::move(*keyframe));
    }
  });
  client->OnEnd([ctx](Error why) { ctx->Fail(std::move(why)); });

  media->LastMedia = monoNow();
  const std::vector<std::string> range{std::string("Range: npt=0.000-")};
  auto play = co_await client->Request("PLAY", *playUrl, range, ctx.get(), opt.Timeout);
  if (ctx->Ended()) co_return co_await ctx->Wait();
  if (!play) co_return std::unexpected(play.error());
  if (play->Status / 100 != 2) co_return fail(refused(play->Status), play->Status);

  // Well within the session's time-out, and often enough to notice silence in time.
  const auto keepAlive = std::max<std::chrono::milliseconds>(session->Timeout / 2, 1s);
  const auto step = std::min({opt.NoMedia / 4, std::chrono::milliseconds(500), keepAlive});
  MonoTime nextKeepAlive = monoNow() + keepAlive;
  for (;;) {
    const bool awake = co_await ctx->Sleep(step);
    if (!awake) break;
    const MonoTime t = monoNow();
    if (t - media->LastMedia > opt.NoMedia) co_return fail(kRtspNoMediaText);
    if (t >= nextKeepAlive) {
      nextKeepAlive = t + keepAlive;
      const bool sent = co_await client->Send(getParameter ? "GET_PARAMETER" : "OPTIONS", *playUrl);
      if (!sent) co_return fail(kRtspEndedText);
    }
  }
  co_return co_await ctx->Wait();
}

asio::awaitable<Result<>> runRtsp(std::shared_ptr<StreamContext> ctx, FrameSink sink, std::string address,
                                  std::string accessCode, RtspOptions opt) {
  auto url = parseRtspUrl(address);
  if (!url) co_return fail(kRtspBadAddressText);
  auto ex = co_await asio::this_coro::executor;
  auto client = RtspClient::Create(ex, *url, "bblp", std::move(accessCode), opt.Timeout);
  auto media = std::make_shared<Media>();
  media->Sink = std::move(sink);
  media->Ctx = ctx;
  std::optional<RtspUrl> played;
  Result<> res = co_await stream(ctx, media, client, *url, opt, played);
  // The printer has few stream sessions: say goodbye rather than leave it to time out.
  if (played) {
    const std::vector<std::string> none;
    (void)co_await client->Request("TEARDOWN", *played, none, nullptr, opt.Teardown);
  }
  co_await client->Close(opt.Timeout);
  if (ctx->Cancelled()) co_return Result<>{};
  co_return res;
}

#pragma GCC diagnostic pop

}  // namespace

Opener bambuRTSP(std::string address, std::string accessCode, RtspOptions opt) {
  return [address = std::move(address), code = std::move(accessCode), opt](std::shared_ptr<StreamContext> ctx,
                                                                           FrameSink sink) {
    return runRtsp(std::move(ctx), std::move(sink), address, code, opt);
  };
}

}  // namespace tavlo
