#include "camera/rtsp_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "camera/printer_tls.h"

namespace tavlo {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

unsigned cseqOf(const RtspMessage& m) {
  auto v = m.Header("CSeq");
  if (!v) return 0;
  unsigned n = 0;
  auto [end, err] = std::from_chars(v->data(), v->data() + v->size(), n);
  return err == std::errc() && end == v->data() + v->size() ? n : 0;
}

}  // namespace

// The connection and the deadline that closes it when an operation takes too long.
struct RtspClient::Io {
  Io(const asio::any_io_executor& ex, bool tls) : Stream(ex, printerTlsContext()), Deadline(ex), Tls(tls) {
    Deadline.expires_at(asio::steady_timer::time_point::max());
  }
  ssl::stream<Tcp::socket> Stream;
  asio::steady_timer Deadline;
  const bool Tls;
};

std::shared_ptr<RtspClient> RtspClient::Create(asio::any_io_executor strand, RtspUrl url, std::string user,
                                               std::string password, std::chrono::milliseconds timeout) {
  return std::shared_ptr<RtspClient>(
      new RtspClient(std::move(strand), std::move(url), std::move(user), std::move(password), timeout));
}

RtspClient::RtspClient(asio::any_io_executor strand, RtspUrl url, std::string user, std::string password,
                       std::chrono::milliseconds timeout)
    : url_(std::move(url)),
      timeout_(timeout),
      io_(std::make_unique<Io>(strand, url_.Tls)),
      auth_(std::move(user), std::move(password)) {}

void RtspClient::shut() {
  boost::system::error_code ec;
  io_->Stream.lowest_layer().close(ec);
  io_->Deadline.cancel();
}

asio::awaitable<void> RtspClient::guard(std::shared_ptr<RtspClient> self) {
  for (;;) {
    co_await self->io_->Deadline.async_wait(kTuple);
    if (self->endedWith_ || self->closed_) break;
    if (self->io_->Deadline.expiry() <= asio::steady_timer::clock_type::now()) {
      // The operation that set the deadline ends with an error, and so does the connection.
      self->shut();
      break;
    }
  }
}

// GCC 12 takes Asio's recycling frame allocator for a mismatched new/delete pair when it
// inlines these coroutines (optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<bool> RtspClient::Connect(std::shared_ptr<StreamContext> ctx) {
  auto self = shared_from_this();
  auto ex = io_->Deadline.get_executor();
  asio::co_spawn(ex, guard(self), asio::detached);
  // The stream's end closes the connection at once, whatever waits on it.
  const uint64_t hook = ctx->OnEnd([weak = std::weak_ptr<RtspClient>(self), ex] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->shut();
    });
  });
  io_->Deadline.expires_after(timeout_);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(url_.Host, ec);
  const bool isAddress = !ec;
  if (isAddress) {
    std::tie(ec) = co_await io_->Stream.lowest_layer().async_connect(Tcp::endpoint(addr, url_.Port), kTuple);
  } else {
    Tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(url_.Host, std::to_string(url_.Port), kTuple);
    ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(io_->Stream.lowest_layer(), results, kTuple);
  }
  if (!ec) {
    boost::system::error_code ignored;
    io_->Stream.lowest_layer().set_option(Tcp::no_delay(true), ignored);
  }
  if (!ec && url_.Tls) {
    // A name (never an address) goes out as the server name, as TLS clients do.
    if (!isAddress) SSL_set_tlsext_host_name(io_->Stream.native_handle(), url_.Host.c_str());
    std::tie(ec) = co_await io_->Stream.async_handshake(ssl::stream_base::client, kTuple);
  }
  ctx->Forget(hook);
  io_->Deadline.expires_at(asio::steady_timer::time_point::max());
  if (ec || ctx->Ended()) {
    shut();
    endedWith_ = Error{kRtspEndedText};
    co_return false;
  }
  readerStarted_ = true;
  asio::co_spawn(ex, read(self), asio::detached);
  co_return true;
}

std::string RtspClient::build(std::string_view method, const RtspUrl& uri, const std::vector<std::string>& headers) {
  const std::string target = uri.Text();
  std::string m = std::string(method) + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                  "\r\nUser-Agent: VarnitelHub/" TAVLO_VERSION "\r\n";
  if (auto a = auth_.Header(method, target)) m += "Authorization: " + *a + "\r\n";
  if (!session_.empty()) m += "Session: " + session_ + "\r\n";
  for (const auto& h : headers) m += h + "\r\n";
  m += "\r\n";
  return m;
}

asio::awaitable<bool> RtspClient::write(std::string text) {
  if (endedWith_) co_return false;
  io_->Deadline.expires_after(timeout_);
  boost::system::error_code ec;
  if (io_->Tls) {
    std::tie(ec, std::ignore) = co_await asio::async_write(io_->Stream, asio::buffer(text), kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(io_->Stream.next_layer(), asio::buffer(text), kTuple);
  }
  if (!endedWith_) io_->Deadline.expires_at(asio::steady_timer::time_point::max());
  co_return !ec;
}

asio::awaitable<bool> RtspClient::Send(const char* method, const RtspUrl& uri) {
  co_return co_await write(build(method, uri, {}));
}

asio::awaitable<Result<RtspMessage>> RtspClient::Request(const char* method, const RtspUrl& uri,
                                                         std::vector<std::string> headers, StreamContext* ctx,
                                                         std::chrono::milliseconds limit) {
  for (int attempt = 0;; ++attempt) {
    if (endedWith_) co_return std::unexpected(*endedWith_);
    std::string text = build(method, uri, headers);
    waitingCseq_ = cseq_;
    replied_ = std::make_shared<AsyncEvent>();
    reply_.reset();
    auto replied = replied_;
    const bool written = co_await write(std::move(text));
    if (!written) {
      waitingCseq_ = 0;
      co_return std::unexpected(endedWith_ ? *endedWith_ : Error{kRtspEndedText});
    }
    bool got = false;
    if (ctx) {
      got = co_await ctx->WaitFor(*replied, limit);
    } else {
      got = co_await waitEither(*replied, nullptr, limit) == 0;
    }
    waitingCseq_ = 0;
    if (!got || !reply_) {
      if (ctx && ctx->Ended()) co_return fail("");
      co_return fail(kRtspNoAnswerText);
    }
    Result<RtspMessage> r = std::move(*reply_);
    reply_.reset();
    if (!r) co_return r;
    if (r->Status == 401 && attempt < 2) {
      auto challenges = r->AllHeaders("WWW-Authenticate");
      if (auth_.Challenge(challenges)) continue;
    }
    co_return r;
  }
}

void RtspClient::ended(Error why) {
  if (endedWith_) return;
  endedWith_ = why;
  if (waitingCseq_ != 0 && replied_) {
    reply_ = std::unexpected(why);
    replied_->Set();
  }
  if (!closed_ && onEnd_) {
    EndFn fn = std::move(onEnd_);
    fn(std::move(why));
  }
}

asio::awaitable<void> RtspClient::read(std::shared_ptr<RtspClient> self) {
  RtspReader reader;
  Io& io = *self->io_;
  for (;;) {
    std::span<char> room = reader.Space();
    boost::system::error_code ec;
    size_t n = 0;
    if (io.Tls) {
      std::tie(ec, n) = co_await io.Stream.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
    } else {
      std::tie(ec, n) = co_await io.Stream.next_layer().async_read_some(asio::buffer(room.data(), room.size()), kTuple);
    }
    if (ec) {
      self->ended(Error{kRtspEndedText});
      break;
    }
    reader.Commit(n);
    bool bad = false;
    for (;;) {
      RtspReader::Kind k = reader.Next();
      if (k == RtspReader::Kind::kMore) break;
      if (k == RtspReader::Kind::kBad) {
        bad = true;
        break;
      }
      if (k == RtspReader::Kind::kFrame) {
        if (self->onFrame_) self->onFrame_(reader.Channel(), reader.Frame());
        continue;
      }
      const RtspMessage& m = reader.Message();
      // A request of the camera's own (a server may send them) goes unanswered; a reply nobody
      // waits for (a keep-alive's) is dropped.
      if (m.Status == 0 || self->waitingCseq_ == 0) continue;
      const unsigned cseq = cseqOf(m);
      if (cseq != 0 && cseq != self->waitingCseq_) continue;
      self->reply_ = m;
      self->waitingCseq_ = 0;
      self->replied_->Set();
    }
    if (bad) {
      self->ended(Error{kRtspBadReplyText});
      self->shut();
      break;
    }
    if (self->endedWith_) break;
  }
  self->readerDone_->Set();
}

asio::awaitable<void> RtspClient::Close(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  closed_ = true;
  if (!endedWith_) endedWith_ = Error{kRtspEndedText};
  shut();
  if (readerStarted_) co_await waitEither(*readerDone_, nullptr, limit);
}

#pragma GCC diagnostic pop

}  // namespace tavlo
