#include "devices/jobfiles/ftps_conn.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <list>
#include <utility>

#include "devices/jobfiles/ftp_reply.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using TlsStream = ssl::stream<Tcp::socket>;

// A reply line longer than this is not FTP; without a cap a peer could grow it for 30 s.
constexpr size_t kMaxReplyLine = 65'536;
constexpr size_t kMaxSessions = 4;

// Client TLS session cache: at most four sessions, least recently used dropped first. It is what
// lets a data connection resume the control connection's session, which printers (and vsftpd
// with require_ssl_reuse) insist on before they send anything.
class SessionCache {
 public:
  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache() {
    for (auto& e : lru_) SSL_SESSION_free(e.second);
  }
  // Takes ownership of `s`.
  void Put(const std::string& key, SSL_SESSION* s) {
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->first == key) {
        SSL_SESSION_free(it->second);
        lru_.erase(it);
        break;
      }
    }
    lru_.emplace_front(key, s);
    while (lru_.size() > kMaxSessions) {
      SSL_SESSION_free(lru_.back().second);
      lru_.pop_back();
    }
  }
  // Borrowed pointer, or nullptr.
  SSL_SESSION* Get(const std::string& key) {
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->first == key) {
        lru_.splice(lru_.begin(), lru_, it);
        return it->second;
      }
    }
    return nullptr;
  }

 private:
  std::list<std::pair<std::string, SSL_SESSION*>> lru_;
};

// How Run tells that it was cut by FtpsOptions::Cancel, and a data connection that stalled.
const error_code kCancelled = asio::error::interrupted;
const error_code kStalled = asio::error::no_buffer_space;

Error netError(const error_code& ec) {
  if (ec == kCancelled) return Error{"FTPS indirmesi durduruldu"};
  if (ec == kStalled) return Error{"FTPS aktarımı ilerlemiyor"};
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) {
    return Error{"FTPS zaman aşımı"};
  }
  return Error{ec.message()};
}

bool isEof(const error_code& ec) {
  // A peer that closes without close_notify at a record boundary has still sent a whole stream.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace

struct FtpsConn::Impl {
  std::string Host;
  FtpsOptions Opts;
  asio::io_context Io;
  ssl::context Ctx{ssl::context::tls_client};
  SessionCache Sessions;
  std::unique_ptr<TlsStream> Ctrl;
  std::string Rbuf;  // control bytes read but not yet consumed
  asio::ip::address Peer;
  std::string Opened;  // the reply that opened the last transfer ("150 ... (N bytes).")

  // Runs the operation started on `io` until it completes or `deadline` passes; at the deadline
  // `onTimeout` closes (or cancels) the sockets involved and the result is timed_out. A cancel
  // (Opts.Cancel) ends it the same way at once, with kCancelled.
  template <class Start>
  error_code Run(Start start, Clock::time_point deadline, const std::function<void()>& onTimeout) {
    std::optional<error_code> result;
    Io.restart();
    start([&result](error_code ec) { result = ec; });
    {
      // Stopped from the canceller's thread; a cancel before this point stops it at once.
      std::stop_callback cancel(Opts.Cancel, [this] { Io.stop(); });
      if (!Opts.Cancel.stop_requested()) Io.run_until(deadline);
    }
    if (!result) {
      onTimeout();
      Io.restart();
      Io.run();
      return Opts.Cancel.stop_requested() ? kCancelled : asio::error::timed_out;
    }
    return *result;
  }

  void CloseCtrl() {
    if (!Ctrl) return;
    error_code ignored;
    Ctrl->lowest_layer().close(ignored);
  }

  static int ImplIndex() {
    static const int kIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return kIndex;
  }

  void SetupContext() {
    SSL_CTX* c = Ctx.native_handle();
    Ctx.set_verify_mode(ssl::verify_none);
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Asio keeps its own pointer in the context's app data; ours goes in a slot of its own.
    SSL_CTX_set_ex_data(c, ImplIndex(), this);
    SSL_CTX_sess_set_new_cb(c, [](SSL* s, SSL_SESSION* sess) -> int {
      auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), ImplIndex()));
      self->Sessions.Put(self->Host, sess);
      return 1;  // the cache owns it now
    });
  }

  // Server name and cached session, the same on the control and every data connection.
  void Prepare(TlsStream& s) {
    error_code ec;
    asio::ip::make_address(Host, ec);
    if (ec) SSL_set_tlsext_host_name(s.native_handle(), Host.c_str());  // never an IP in SNI
    if (SSL_SESSION* sess = Sessions.Get(Host)) SSL_set_session(s.native_handle(), sess);
  }

  Result<std::string> ReadLine(Clock::time_point deadline, bool cancelOnly) {
    error_code ec = Run(
        [&](auto done) {
          asio::async_read_until(*Ctrl, asio::dynamic_buffer(Rbuf, kMaxReplyLine), '\n',
                                 [done](error_code e, size_t) { done(e); });
        },
        deadline,
        [&] {
          error_code ignored;
          if (cancelOnly) Ctrl->lowest_layer().cancel(ignored);
          else Ctrl->lowest_layer().close(ignored);
        });
    if (ec) {
      if (ec == asio::error::not_found) {
        CloseCtrl();
        return fail("FTP yanıt satırı çok uzun");
      }
      return std::unexpected(netError(ec));
    }
    return *takeReplyLine(Rbuf);  // async_read_until has seen its '\n'
  }
};

namespace {

// The data connection as a ByteSource, every read bounded by the transfer deadline and by the
// progress the connection makes (FtpsOptions::Stall).
class DataSource : public ByteSource {
 public:
  DataSource(FtpsConn::Impl& d, TlsStream& s, Clock::time_point deadline, Clock::time_point stallAt)
      : d_(d), s_(s), deadline_(deadline), stallAt_(stallAt) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (eof_ || n == 0) return size_t{0};
    if (pending_) return std::unexpected(*std::exchange(pending_, std::nullopt));
    size_t got = 0;
    const bool stallFirst = stallAt_ < deadline_;
    const size_t least = std::min(n, d_.Opts.StallBytes == 0 ? size_t{1} : d_.Opts.StallBytes);
    error_code ec = d_.Run(
        [&](auto done) {
          asio::async_read(s_, asio::buffer(buf, n), asio::transfer_at_least(least),
                           [done, &got](error_code e, size_t k) {
                             got = k;
                             done(e);
                           });
        },
        std::min(deadline_, stallAt_),
        [&] {
          error_code ignored;
          s_.lowest_layer().close(ignored);
        });
    since_ += got;
    if (since_ >= d_.Opts.StallBytes) {
      since_ = 0;
      stallAt_ = Clock::now() + d_.Opts.Stall;
    }
    if (ec == asio::error::timed_out && stallFirst) ec = kStalled;
    if (ec && isEof(ec)) {
      eof_ = true;
      return got;
    }
    if (ec) {
      if (got > 0) {
        pending_ = netError(ec);  // give the bytes first, the error on the next call
        return got;
      }
      return std::unexpected(netError(ec));
    }
    if (pending_) return std::unexpected(*std::exchange(pending_, std::nullopt));
    return got;
  }

  bool SawEof() const { return eof_; }

 private:
  FtpsConn::Impl& d_;
  TlsStream& s_;
  Clock::time_point deadline_;
  Clock::time_point stallAt_;  // cut unless StallBytes more have come by then
  size_t since_ = 0;           // bytes since stallAt_ was last moved
  bool eof_ = false;
  std::optional<Error> pending_;
};

}  // namespace

FtpsConn::FtpsConn(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

FtpsConn::~FtpsConn() { Close(); }

void FtpsConn::Close() {
  if (d_) d_->CloseCtrl();
}

const std::string& FtpsConn::Host() const { return d_->Host; }

Result<std::string> FtpsConn::Reply() {
  if (!d_->Ctrl || !d_->Ctrl->lowest_layer().is_open()) return fail("FTPS bağlantısı kapalı");
  auto deadline = Clock::now() + d_->Opts.Reply;
  for (;;) {
    auto line = d_->ReadLine(deadline, false);
    if (!line) return line;
    if (continuesReply(*line)) continue;
    return line;
  }
}

Result<std::string> FtpsConn::Cmd(std::string_view text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail("geçersiz karakter içeren FTP komutu");
  }
  if (!d_->Ctrl || !d_->Ctrl->lowest_layer().is_open()) return fail("FTPS bağlantısı kapalı");
  std::string line(text);
  line += "\r\n";
  error_code ec = d_->Run(
      [&](auto done) {
        asio::async_write(*d_->Ctrl, asio::buffer(line), [done](error_code e, size_t) { done(e); });
      },
      Clock::now() + d_->Opts.Write, [&] { d_->CloseCtrl(); });
  if (ec) return std::unexpected(netError(ec));
  return Reply();
}

Result<void> FtpsConn::Login(const std::string& accessCode) {
  if (auto r = Cmd("USER bblp"); !r) return std::unexpected(r.error());
  auto r = Cmd("PASS " + accessCode);
  if (!r) return std::unexpected(r.error());
  if (!r->starts_with("230")) return fail("FTPS girişi reddedildi");
  for (const char* c : {"TYPE I", "PBSZ 0", "PROT P"}) {
    if (auto x = Cmd(c); !x) return std::unexpected(x.error());
  }
  return {};
}

FtpsStreamResult FtpsConn::Stream(std::string_view command,
                                  const std::function<Result<void>(ByteSource&)>& consume) {
  auto pasv = Cmd("PASV");
  if (!pasv) return {false, pasv.error()};
  auto port = pasvPort(*pasv);
  if (!port) return {false, Error{"PASV başarısız"}};
  // The four address numbers are ignored: printers behind NAT or with several interfaces name
  // addresses we cannot reach, and a data connection elsewhere would leak the session.
  Tcp::endpoint ep(d_->Peer, *port);
  TlsStream data(d_->Io, d_->Ctx);
  error_code ec = d_->Run(
      [&](auto done) { data.lowest_layer().async_connect(ep, [done](error_code e) { done(e); }); },
      Clock::now() + d_->Opts.DataConnect, [&] {
        error_code ignored;
        data.lowest_layer().close(ignored);
      });
  if (ec) return {false, netError(ec)};
  auto closeData = [&] {
    // Counted as shut down, so OpenSSL keeps the shared session resumable for the next transfer.
    SSL_set_shutdown(data.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    error_code ignored;
    data.lowest_layer().close(ignored);
  };

  auto r = Cmd(command);
  if (!r) {
    closeData();
    return {false, r.error()};
  }
  if (!r->starts_with("150") && !r->starts_with("125")) {
    closeData();
    return {false, std::nullopt};
  }
  d_->Opened = *r;

  auto deadline = Clock::now() + d_->Opts.Transfer;
  auto stallAt = Clock::now() + d_->Opts.Stall;
  d_->Prepare(data);
  ec = d_->Run(
      [&](auto done) {
        data.async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); });
      },
      std::min(deadline, stallAt), closeData);
  if (ec == asio::error::timed_out && stallAt < deadline) ec = kStalled;
  std::optional<Error> err;
  bool sawEof = false;
  if (ec) {
    err = netError(ec);
  } else {
    DataSource src(*d_, data, deadline, Clock::now() + d_->Opts.Stall);
    if (auto c = consume(src); !c) err = c.error();
    sawEof = src.SawEof();
  }
  closeData();

  // The transfer's final reply. A server that gave up mid-file ("426") may still have closed the
  // data connection cleanly; a stream that looked whole is then not trusted.
  if (d_->Ctrl && d_->Ctrl->lowest_layer().is_open()) {
    auto fin = d_->ReadLine(Clock::now() + d_->Opts.FinalReply, true);
    if (fin && !err && sawEof && (fin->starts_with("4") || fin->starts_with("5"))) {
      err = Error{"aktarım yarıda kaldı: " + *fin};
    }
  }
  return {true, err};
}

namespace {

// A file of many megabytes lands in fresh memory: huge pages take one fault per 2 MiB instead of
// one per 4 KiB. Advice only; the kernel may ignore it.
void preferHugePages(std::string& s) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = 2 * 1024 * 1024;
  if (s.capacity() < 4 * kHuge) return;
  auto from = (reinterpret_cast<uintptr_t>(s.data()) + kHuge - 1) & ~(kHuge - 1);
  auto to = (reinterpret_cast<uintptr_t>(s.data()) + s.capacity()) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)s;
#endif
}

}  // namespace

Result<std::string> FtpsConn::Transfer(std::string_view command) {
  const size_t limit = command.starts_with("NLST") ? kFtpsListingLimit : kFtpsFileLimit;
  std::string bytes;
  auto res = Stream(command, [&](ByteSource& s) -> Result<void> {
    // Decrypted straight into the result. A size the server announced is only a hint for the
    // first allocation (one byte more, to see the end); the limit is enforced on what arrives.
    size_t hint = announcedSize(d_->Opened);
    bytes.reserve(hint > 0 && hint <= limit ? hint + 1 : 256 * 1024);
    preferHugePages(bytes);
    std::optional<Error> err;
    while (bytes.size() <= limit) {
      if (bytes.size() == bytes.capacity()) {
        bytes.reserve(std::min(bytes.capacity() * 2, limit + 1));
        preferHugePages(bytes);
      }
      const size_t room = std::min(bytes.capacity(), limit + 1) - bytes.size();
      bool end = false;
      bytes.resize_and_overwrite(bytes.size() + room, [&](char* p, size_t n) {
        auto k = s.Read(p + n - room, room);
        if (!k) err = k.error();
        size_t got = k ? *k : 0;
        end = got == 0;
        return n - room + got;
      });
      if (err) return std::unexpected(*err);
      if (end) break;
    }
    if (bytes.size() > limit) {
      std::string().swap(bytes);
      return fail("dosya boyut sınırını aşıyor");
    }
    return {};
  });
  if (!res.Opened || (res.Failure && bytes.empty())) {
    if (res.Failure) return std::unexpected(*res.Failure);
    return std::string();
  }
  return bytes;
}

Result<std::unique_ptr<FtpsConn>> ftpsDial(const std::string& host, const FtpsOptions& opts) {
  auto d = std::make_unique<FtpsConn::Impl>();
  d->Host = host;
  d->Opts = opts;
  d->SetupContext();
  d->Ctrl = std::make_unique<TlsStream>(d->Io, d->Ctx);
  auto deadline = Clock::now() + opts.Dial;

  Tcp::resolver resolver(d->Io);
  Tcp::resolver::results_type eps;
  error_code ec = d->Run(
      [&](auto done) {
        resolver.async_resolve(host, std::to_string(opts.Port),
                               [done, &eps](error_code e, Tcp::resolver::results_type r) {
                                 eps = std::move(r);
                                 done(e);
                               });
      },
      deadline, [&] { resolver.cancel(); });
  if (ec) return std::unexpected(netError(ec));
  ec = d->Run(
      [&](auto done) {
        asio::async_connect(d->Ctrl->lowest_layer(), eps,
                            [done](error_code e, const Tcp::endpoint&) { done(e); });
      },
      deadline, [&] { d->CloseCtrl(); });
  if (ec) {
    d->CloseCtrl();
    return std::unexpected(netError(ec));
  }
  d->Peer = d->Ctrl->lowest_layer().remote_endpoint(ec).address();
  d->Ctrl->lowest_layer().set_option(Tcp::no_delay(true), ec);
  d->Prepare(*d->Ctrl);
  ec = d->Run(
      [&](auto done) {
        d->Ctrl->async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); });
      },
      deadline, [&] { d->CloseCtrl(); });
  if (ec) {
    d->CloseCtrl();
    return std::unexpected(netError(ec));
  }
  std::unique_ptr<FtpsConn> c(new FtpsConn(std::move(d)));
  if (auto g = c->Reply(); !g) {
    c->Close();
    return std::unexpected(g.error());
  }
  return c;
}

}  // namespace tavlo
