#include "devices/jobfiles/ftps_conn.h"

#include <openssl/ssl.h>
#include <re2/re2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <sys/mman.h>

#include <charconv>
#include <list>
#include <utility>

namespace tavlo {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using TlsStream = ssl::stream<tcp::socket>;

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
  void put(const std::string& key, SSL_SESSION* s) {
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
  SSL_SESSION* get(const std::string& key) {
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

Error netError(const error_code& ec) {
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

struct ftpsConn::Impl {
  std::string host;
  FtpsOptions opts;
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  SessionCache sessions;
  std::unique_ptr<TlsStream> ctrl;
  std::string rbuf;  // control bytes read but not yet consumed
  asio::ip::address peer;
  std::string opened;  // the reply that opened the last transfer ("150 ... (N bytes).")

  // Runs the operation started on `io` until it completes or `deadline` passes; at the deadline
  // `onTimeout` closes (or cancels) the sockets involved and the result is timed_out.
  template <class Start>
  error_code run(Start start, Clock::time_point deadline, const std::function<void()>& onTimeout) {
    std::optional<error_code> result;
    start([&result](error_code ec) { result = ec; });
    io.restart();
    io.run_until(deadline);
    if (!result) {
      onTimeout();
      io.restart();
      io.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  void closeCtrl() {
    if (!ctrl) return;
    error_code ignored;
    ctrl->lowest_layer().close(ignored);
  }

  static int implIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  void setupContext() {
    SSL_CTX* c = ctx.native_handle();
    ctx.set_verify_mode(ssl::verify_none);
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Asio keeps its own pointer in the context's app data; ours goes in a slot of its own.
    SSL_CTX_set_ex_data(c, implIndex(), this);
    SSL_CTX_sess_set_new_cb(c, [](SSL* s, SSL_SESSION* sess) -> int {
      auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), implIndex()));
      self->sessions.put(self->host, sess);
      return 1;  // the cache owns it now
    });
  }

  // Server name and cached session, the same on the control and every data connection.
  void prepare(TlsStream& s) {
    error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());  // never an IP in SNI
    if (SSL_SESSION* sess = sessions.get(host)) SSL_set_session(s.native_handle(), sess);
  }

  Result<std::string> readLine(Clock::time_point deadline, bool cancelOnly) {
    error_code ec = run(
        [&](auto done) {
          asio::async_read_until(*ctrl, asio::dynamic_buffer(rbuf, kMaxReplyLine), '\n',
                                 [done](error_code e, size_t) { done(e); });
        },
        deadline,
        [&] {
          error_code ignored;
          if (cancelOnly) ctrl->lowest_layer().cancel(ignored);
          else ctrl->lowest_layer().close(ignored);
        });
    if (ec) {
      if (ec == asio::error::not_found) {
        closeCtrl();
        return fail("FTP yanıt satırı çok uzun");
      }
      return std::unexpected(netError(ec));
    }
    size_t nl = rbuf.find('\n');
    std::string line = rbuf.substr(0, nl);
    rbuf.erase(0, nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
  }
};

namespace {

// The data connection as a ByteSource, every read bounded by the transfer deadline.
class DataSource : public ByteSource {
 public:
  DataSource(ftpsConn::Impl& d, TlsStream& s, Clock::time_point deadline)
      : d_(d), s_(s), deadline_(deadline) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (eof_ || n == 0) return size_t{0};
    size_t got = 0;
    error_code ec = d_.run(
        [&](auto done) {
          asio::async_read(s_, asio::buffer(buf, n), [done, &got](error_code e, size_t k) {
            got = k;
            done(e);
          });
        },
        deadline_,
        [&] {
          error_code ignored;
          s_.lowest_layer().close(ignored);
        });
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

  bool sawEof() const { return eof_; }

 private:
  ftpsConn::Impl& d_;
  TlsStream& s_;
  Clock::time_point deadline_;
  bool eof_ = false;
  std::optional<Error> pending_;
};

}  // namespace

ftpsConn::ftpsConn(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

ftpsConn::~ftpsConn() { close(); }

void ftpsConn::close() {
  if (d_) d_->closeCtrl();
}

const std::string& ftpsConn::host() const { return d_->host; }

Result<std::string> ftpsConn::reply() {
  if (!d_->ctrl || !d_->ctrl->lowest_layer().is_open()) return fail("FTPS bağlantısı kapalı");
  auto deadline = Clock::now() + d_->opts.reply;
  for (;;) {
    auto line = d_->readLine(deadline, false);
    if (!line) return line;
    if (line->size() >= 4 && (*line)[3] == '-') continue;
    return line;
  }
}

Result<std::string> ftpsConn::cmd(std::string_view text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail("geçersiz karakter içeren FTP komutu");
  }
  if (!d_->ctrl || !d_->ctrl->lowest_layer().is_open()) return fail("FTPS bağlantısı kapalı");
  std::string line(text);
  line += "\r\n";
  error_code ec = d_->run(
      [&](auto done) {
        asio::async_write(*d_->ctrl, asio::buffer(line), [done](error_code e, size_t) { done(e); });
      },
      Clock::now() + d_->opts.write, [&] { d_->closeCtrl(); });
  if (ec) return std::unexpected(netError(ec));
  return reply();
}

Result<void> ftpsConn::login(const std::string& accessCode) {
  if (auto r = cmd("USER bblp"); !r) return std::unexpected(r.error());
  auto r = cmd("PASS " + accessCode);
  if (!r) return std::unexpected(r.error());
  if (!r->starts_with("230")) return fail("FTPS girişi reddedildi");
  for (const char* c : {"TYPE I", "PBSZ 0", "PROT P"}) {
    if (auto x = cmd(c); !x) return std::unexpected(x.error());
  }
  return {};
}

FtpsStreamResult ftpsConn::stream(std::string_view command,
                                  const std::function<Result<void>(ByteSource&)>& consume) {
  static const RE2 pasvRe(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
  auto pasv = cmd("PASV");
  if (!pasv) return {false, pasv.error()};
  std::string n[6];
  if (!pasv->starts_with("227") ||
      !RE2::PartialMatch(*pasv, pasvRe, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5])) {
    return {false, Error{"PASV başarısız"}};
  }
  unsigned hi = 0, lo = 0;
  auto okNum = [](const std::string& s, unsigned& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && v <= 255;
  };
  if (!okNum(n[4], hi) || !okNum(n[5], lo) || hi * 256 + lo == 0) {
    return {false, Error{"PASV başarısız"}};
  }
  // The four address numbers are ignored: printers behind NAT or with several interfaces name
  // addresses we cannot reach, and a data connection elsewhere would leak the session.
  tcp::endpoint ep(d_->peer, static_cast<unsigned short>(hi * 256 + lo));
  TlsStream data(d_->io, d_->ctx);
  error_code ec = d_->run(
      [&](auto done) { data.lowest_layer().async_connect(ep, [done](error_code e) { done(e); }); },
      Clock::now() + d_->opts.dataConnect, [&] {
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

  auto r = cmd(command);
  if (!r) {
    closeData();
    return {false, r.error()};
  }
  if (!r->starts_with("150") && !r->starts_with("125")) {
    closeData();
    return {false, std::nullopt};
  }
  d_->opened = *r;

  auto deadline = Clock::now() + d_->opts.transfer;
  d_->prepare(data);
  ec = d_->run(
      [&](auto done) {
        data.async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); });
      },
      deadline, closeData);
  std::optional<Error> err;
  bool sawEof = false;
  if (ec) {
    err = netError(ec);
  } else {
    DataSource src(*d_, data, deadline);
    if (auto c = consume(src); !c) err = c.error();
    sawEof = src.sawEof();
  }
  closeData();

  // The transfer's final reply. A server that gave up mid-file ("426") may still have closed the
  // data connection cleanly; a stream that looked whole is then not trusted.
  if (d_->ctrl && d_->ctrl->lowest_layer().is_open()) {
    auto fin = d_->readLine(Clock::now() + d_->opts.finalReply, true);
    if (fin && !err && sawEof && (fin->starts_with("4") || fin->starts_with("5"))) {
      err = Error{"aktarım yarıda kaldı: " + *fin};
    }
  }
  return {true, err};
}

namespace {

// The size a "150 ... (N bytes)." reply announces (vsftpd and most servers write it), or 0.
size_t announcedSize(std::string_view reply) {
  auto open = reply.rfind('(');
  if (open == std::string_view::npos) return 0;
  std::string_view rest = reply.substr(open + 1);
  size_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || std::string_view(p, static_cast<size_t>(rest.data() + rest.size() - p)).substr(0, 6) != " bytes") {
    return 0;
  }
  return v;
}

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

Result<std::string> ftpsConn::transfer(std::string_view command) {
  const size_t limit = command.starts_with("NLST") ? kFtpsListingLimit : kFtpsFileLimit;
  std::string bytes;
  auto res = stream(command, [&](ByteSource& s) -> Result<void> {
    // Decrypted straight into the result. A size the server announced is only a hint for the
    // first allocation (one byte more, to see the end); the limit is enforced on what arrives.
    size_t hint = announcedSize(d_->opened);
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
  if (!res.opened || (res.failure && bytes.empty())) {
    if (res.failure) return std::unexpected(*res.failure);
    return std::string();
  }
  return bytes;
}

Result<std::unique_ptr<ftpsConn>> ftpsDial(const std::string& host, const FtpsOptions& opts) {
  auto d = std::make_unique<ftpsConn::Impl>();
  d->host = host;
  d->opts = opts;
  d->setupContext();
  d->ctrl = std::make_unique<TlsStream>(d->io, d->ctx);
  auto deadline = Clock::now() + opts.dial;

  tcp::resolver resolver(d->io);
  tcp::resolver::results_type eps;
  error_code ec = d->run(
      [&](auto done) {
        resolver.async_resolve(host, std::to_string(opts.port),
                               [done, &eps](error_code e, tcp::resolver::results_type r) {
                                 eps = std::move(r);
                                 done(e);
                               });
      },
      deadline, [&] { resolver.cancel(); });
  if (ec) return std::unexpected(netError(ec));
  ec = d->run(
      [&](auto done) {
        asio::async_connect(d->ctrl->lowest_layer(), eps,
                            [done](error_code e, const tcp::endpoint&) { done(e); });
      },
      deadline, [&] { d->closeCtrl(); });
  if (ec) {
    d->closeCtrl();
    return std::unexpected(netError(ec));
  }
  d->peer = d->ctrl->lowest_layer().remote_endpoint(ec).address();
  d->ctrl->lowest_layer().set_option(tcp::no_delay(true), ec);
  d->prepare(*d->ctrl);
  ec = d->run(
      [&](auto done) {
        d->ctrl->async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); });
      },
      deadline, [&] { d->closeCtrl(); });
  if (ec) {
    d->closeCtrl();
    return std::unexpected(netError(ec));
  }
  std::unique_ptr<ftpsConn> c(new ftpsConn(std::move(d)));
  if (auto g = c->reply(); !g) {
    c->close();
    return std::unexpected(g.error());
  }
  return c;
}

}  // namespace tavlo
