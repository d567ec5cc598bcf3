#include "camera/chamber_opener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include "camera/printer_tls.h"

namespace tavlo {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void putLE32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// One connection with a deadline: when the deadline passes the socket is closed, which ends
// whatever operation waits on it. Lives on the stream's strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(const asio::any_io_executor& ex) : stream_(ex, printerTlsContext()), timer_(ex) {}

  ssl::stream<Tcp::socket>& Stream() { return stream_; }

  void StartGuard() { asio::co_spawn(timer_.get_executor(), guard(shared_from_this()), asio::detached); }
  void SetDeadline(std::chrono::milliseconds d) { timer_.expires_after(d); }
  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
    timer_.cancel();
  }

 private:
  static asio::awaitable<void> guard(std::shared_ptr<Conn> self) {
    while (!self->closed_) {
      co_await self->timer_.async_wait(kTuple);
      if (self->closed_) break;
      if (self->timer_.expiry() <= asio::steady_timer::clock_type::now()) {
        self->Close();
        break;
      }
    }
  }

  ssl::stream<Tcp::socket> stream_;
  asio::steady_timer timer_;
  bool closed_ = false;
};

// GCC 12 takes Asio's recycling frame allocator for a mismatched new/delete pair when it
// inlines this coroutine (optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<>> runChamber(std::shared_ptr<StreamContext> ctx, FrameSink sink, std::string ip,
                                     std::string accessCode, ChamberOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(ex);
  // Cancelling the stream closes the connection, so a blocked read ends at once.
  const uint64_t hook = ctx->OnEnd([conn, ex] { asio::post(ex, [conn] { conn->Close(); }); });
  auto finish = [&](Result<> r) -> Result<> {
    ctx->Forget(hook);
    conn->Close();
    if (ctx->Cancelled()) return {};
    return r;
  };

  conn->StartGuard();
  conn->SetDeadline(opt.ConnectTimeout);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  uint16_t port = 0;
  auto [end, perr] = std::from_chars(opt.Port.data(), opt.Port.data() + opt.Port.size(), port);
  if (perr != std::errc() || end != opt.Port.data() + opt.Port.size()) co_return finish(fail(kChamberUnreachableText));
  if (!ec) {
    std::tie(ec) = co_await conn->Stream().lowest_layer().async_connect(Tcp::endpoint(addr, port), kTuple);
  } else {
    // A host name rather than an address.
    Tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(ip, opt.Port, kTuple);
    if (rec) co_return finish(fail(kChamberUnreachableText));
    std::tie(ec, std::ignore) = co_await asio::async_connect(conn->Stream().lowest_layer(), results, kTuple);
  }
  if (ec) co_return finish(fail(kChamberUnreachableText));
  std::tie(ec) = co_await conn->Stream().async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return finish(fail(kChamberUnreachableText));

  conn->SetDeadline(opt.LoginTimeout);
  const std::string login = chamberLoginPacket(accessCode);
  std::tie(ec, std::ignore) = co_await asio::async_write(conn->Stream(), asio::buffer(login), kTuple);
  if (ec) co_return finish(fail(kChamberLoginText));

  ChamberFrameReader reader;
  while (!ctx->Ended()) {
    // One deadline for each frame, header and picture together: a camera that trickles them
    // out is as dead as one that sends nothing.
    if (reader.AtFrameStart()) conn->SetDeadline(opt.ReadTimeout);
    std::span<char> space = reader.Space();
    std::tie(ec, std::ignore) =
        co_await asio::async_read(conn->Stream(), asio::buffer(space.data(), space.size()), kTuple);
    if (ec) co_return finish(fail(kChamberSilentText));
    switch (reader.Commit(space.size())) {
      case ChamberFrameReader::Step::kBad: co_return finish(fail(kChamberBadFrameText));
      case ChamberFrameReader::Step::kPicture: sink(reader.Take()); break;
      case ChamberFrameReader::Step::kMore: break;
    }
  }
  co_return finish({});
}
#pragma GCC diagnostic pop

}  // namespace

std::span<char> ChamberFrameReader::Space() {
  if (bad_) return {};
  if (inPicture_) return {picture_.data() + have_, picture_.size() - have_};
  return {header_.data() + have_, header_.size() - have_};
}

ChamberFrameReader::Step ChamberFrameReader::Commit(size_t n) {
  if (bad_) return Step::kBad;
  have_ += std::min(n, Space().size());
  if (!inPicture_) {
    if (have_ < header_.size()) return Step::kMore;
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<uint8_t>(header_[i]);
    if (len == 0 || len > kChamberMaxFrame) {
      bad_ = true;
      return Step::kBad;
    }
    picture_.resize_and_overwrite(len, [](char*, size_t size) { return size; });
    inPicture_ = true;
    have_ = 0;
    return Step::kMore;
  }
  if (have_ < picture_.size()) return Step::kMore;
  inPicture_ = false;
  have_ = 0;
  return Step::kPicture;
}

std::string ChamberFrameReader::Take() { return std::move(picture_); }

bool ChamberFrameReader::AtFrameStart() const { return !inPicture_ && have_ == 0; }

std::string chamberLoginPacket(std::string_view accessCode) {
  std::string p(kChamberLoginSize, '\0');
  putLE32(p, 0, 0x40);
  putLE32(p, 4, 0x3000);
  p.replace(16, 4, "bblp");
  auto code = accessCode.substr(0, 32);
  p.replace(48, code.size(), code);
  return p;
}

Opener bambuChamber(std::string ip, std::string accessCode, ChamberOptions opt) {
  return [ip = std::move(ip), code = std::move(accessCode), opt](std::shared_ptr<StreamContext> ctx, FrameSink sink) {
    return runChamber(std::move(ctx), std::move(sink), ip, code, opt);
  };
}

}  // namespace tavlo
