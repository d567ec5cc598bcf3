#include "panel/web.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "base/log.h"
#include "base/platform.h"
#include "base/mutex.h"
#include "base/runtime.h"

namespace tavlo {

namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderTimeout = 10s;
constexpr auto kRequestTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr uint32_t kHeaderLimit = 32768;
constexpr uint64_t kBodyLimit = 65536;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool temporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::connection_reset || ec == e::would_block ||
         ec == e::try_again || ec == e::interrupted ||
         ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

using RequestParser = http::request_parser<http::string_body>;

void limit(RequestParser& p) {
  p.header_limit(kHeaderLimit);
  p.body_limit(kBodyLimit);
}

PanelRequest toPanelRequest(http::request<http::string_body>& msg, bool tooBig, const std::string& client) {
  PanelRequest req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  req.Host = std::string(msg[http::field::host]);
  req.HostHeaders = static_cast<int>(msg.count(http::field::host));
  if (auto it = msg.find("X-Tavlo"); it != msg.end()) req.XTavlo = std::string(it->value());
  for (auto it = msg.find(http::field::cookie); it != msg.end() && it->name() == http::field::cookie; ++it) {
    req.Cookies.emplace_back(it->value());
  }
  req.BodyTooLarge = tooBig;
  if (!tooBig) req.Body = std::move(msg.body());
  req.Client = client;
  return req;
}

}  // namespace

std::optional<PanelRequest> parsePanelRequest(std::string_view bytes, const std::string& client) {
  RequestParser p;
  limit(p);
  p.eager(true);
  boost::system::error_code ec;
  bool tooBig = false;
  while (!bytes.empty() && !p.is_done()) {
    size_t used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) {
      tooBig = true;
      break;
    }
    if (ec) return std::nullopt;
    if (used == 0) break;
    bytes.remove_prefix(used);
  }
  if (!tooBig && !p.is_done()) return std::nullopt;
  return toPanelRequest(p.get(), tooBig, client);
}

struct PanelServer::Impl : std::enable_shared_from_this<PanelServer::Impl> {
  PanelHandler Handler;
  PanelBackend& Backend;
  asio::io_context& Io = Runtime::Instance().Io();

  Mutex Mu;
  std::vector<std::shared_ptr<Tcp::acceptor>> Acceptors GUARDED_BY(Mu);
  std::set<std::shared_ptr<beast::tcp_stream>> Conns GUARDED_BY(Mu);
  bool Stopped GUARDED_BY(Mu) = false;
  std::optional<Result<>> Outcome GUARDED_BY(Mu);
  CondVar Done;

  Impl(PanelBackend& b, PanelOptions opt) : Handler(b, std::move(opt)), Backend(b) {}

  void Finish(Result<> r) {
    MutexLock lk(Mu);
    if (!Outcome) Outcome = std::move(r);
    Done.SignalAll();
  }

  Result<> ListenOn(const Tcp::endpoint& ep, const std::string& shown) {
    auto a = std::make_shared<Tcp::acceptor>(Io);
    boost::system::error_code ec;
    a->open(ep.protocol(), ec);
#ifdef _WIN32
    // There SO_REUSEADDR would let another process bind the same port beside this one: the
    // panel's port is this hub's alone.
    if (!ec) a->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec && ep.address().is_v6()) a->set_option(asio::ip::v6_only(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen tcp " + shown + ": " + ec.message());
    MutexLock lk(Mu);
    Acceptors.push_back(a);
    return {};
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self, std::shared_ptr<Tcp::acceptor> a) {
    asio::steady_timer pause(self->Io);
    for (;;) {
      auto [ec, sock] = co_await a->async_accept(asio::make_strand(self->Io), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !a->is_open()) co_return;
        if (temporaryAcceptError(ec)) {
          pause.expires_after(50ms);
          co_await pause.async_wait(kTuple);
          continue;
        }
        self->Finish(fail("accept: " + ec.message()));
        co_return;
      }
      auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
      {
        MutexLock lk(self->Mu);
        if (self->Stopped) continue;
        self->Conns.insert(stream);
      }
      auto ex = stream->get_executor();
      asio::co_spawn(ex, Session(self, stream), [self, stream](std::exception_ptr) {
        MutexLock lk(self->Mu);
        self->Conns.erase(stream);
      });
    }
  }

  // Sends what is left, then reads and drops the client's unread input for a moment, so a
  // closing socket does not reset the connection before the client has read the answer.
  static asio::awaitable<void> LingerClose(beast::tcp_stream& s) {
    boost::system::error_code ec;
    s.socket().shutdown(Tcp::socket::shutdown_send, ec);
    s.expires_after(2s);
    std::array<char, 8192> sink;
    size_t dropped = 0;
    while (dropped < (1u << 20)) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      dropped += n;
    }
    s.socket().close(ec);
  }

  static asio::awaitable<void> Session(std::shared_ptr<Impl> self, std::shared_ptr<beast::tcp_stream> sp) {
    beast::tcp_stream& s = *sp;
    beast::flat_buffer buf;
    boost::system::error_code ec0;
    auto remote = s.socket().remote_endpoint(ec0);
    std::string client = ec0 ? std::string() : remote.address().to_string();
    if (ec0) co_return;

    for (;;) {
      RequestParser p;
      limit(p);
      auto started = std::chrono::steady_clock::now();
      s.expires_after(kHeaderTimeout);
      auto [ec, n] = co_await http::async_read_header(s, buf, p, kTuple);
      bool tooBig = false;
      if (ec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = "431 Request Header Fields Too Large";
        res.prepare_payload();
        s.expires_after(kWriteTimeout);
        co_await http::async_write(s, res, kTuple);
        co_await LingerClose(s);
        co_return;
      }
      // A Content-Length over the limit is refused while the header is parsed: the header is
      // complete by then, so the request can still be answered (its body reads as empty).
      if (ec == http::error::body_limit) {
        tooBig = true;
      } else if (ec) {
        break;
      }
      s.expires_at(started + kRequestTimeout);
      if (!tooBig && !p.is_done()) {
        if (beast::iequals(p.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          auto [cec, cn] = co_await http::async_write(s, cont, kTuple);
          if (cec) break;
        }
        auto [rec, rn] = co_await http::async_read(s, buf, p, kTuple);
        if (rec == http::error::body_limit) tooBig = true;
        else if (rec) break;
      }

      auto& msg = p.get();
      unsigned version = msg.version();
      bool keepAlive = msg.keep_alive() && !tooBig;
      PanelRequest req = toPanelRequest(msg, tooBig, client);

      // Reads are answered on this strand; POSTs wait for the blocking pool or the password
      // checks' own thread, without holding this one.
      PanelResponse out;
      bool failed = false;
      try {
        out = co_await self->Handler.Serve(req);
      } catch (const std::exception& e) {
        logf("Panel isteği başarısız: %s", e.what());
        failed = true;
      }
      if (failed) out = PanelResponse{500, "text/plain; charset=utf-8", "Internal Server Error\n", {}, {}};

      http::response<http::string_body> res{static_cast<http::status>(out.Status), version};
      for (auto& [k, v] : out.Headers) res.insert(k, v);
      res.set(http::field::content_type, out.ContentType);
      res.body() = std::move(out.Body);
      res.keep_alive(keepAlive);
      res.prepare_payload();
      s.expires_after(kWriteTimeout);
      auto [wec, wn] = co_await http::async_write(s, res, kTuple);
      if (out.AfterWrite) out.AfterWrite();
      if (wec) break;
      if (tooBig) {
        co_await LingerClose(s);
        co_return;
      }
      if (!keepAlive) break;
    }
    boost::system::error_code ec;
    s.socket().shutdown(Tcp::socket::shutdown_send, ec);
    s.socket().close(ec);
  }
};

PanelServer::PanelServer(PanelBackend& backend, PanelOptions opt)
    : impl_(std::make_shared<Impl>(backend, std::move(opt))) {}

PanelServer::~PanelServer() { Stop(); }

PanelHandler& PanelServer::Handler() { return impl_->Handler; }

Result<> PanelServer::Listen() {
  // Many idle clients must not starve the listener of descriptors.
  raiseOpenFileLimit();
  Settings& st = impl_->Backend.GetSettings();
  std::string host = st.PanelHost();
  int port = st.PanelPort();
  std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  // Anything else would wrap around to another port.
  if (port < 1 || port > 65535) return fail("listen tcp " + shown + ": invalid port");
  auto portNum = static_cast<unsigned short>(port);
  std::vector<Tcp::endpoint> eps;
  if (host == "::1") {
    eps = {Tcp::endpoint(asio::ip::address_v6::loopback(), portNum),
           Tcp::endpoint(asio::ip::address_v4::loopback(), portNum)};
  } else if (host == "localhost") {
    eps = {Tcp::endpoint(asio::ip::address_v4::loopback(), portNum)};
  } else if (host.empty()) {
    eps = {Tcp::endpoint(asio::ip::address_v4::any(), portNum)};
  } else {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      Tcp::resolver r(impl_->Io);
      auto results = r.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) return fail("listen tcp " + shown + ": " + (ec ? ec.message() : "no address"));
      addr = results.begin()->endpoint().address();
    }
    eps = {Tcp::endpoint(addr, portNum)};
  }
  for (const auto& ep : eps) {
    if (auto r = impl_->ListenOn(ep, shown); !r) {
      Stop();
      return r;
    }
  }
  MutexLock lk(impl_->Mu);
  for (auto& a : impl_->Acceptors) {
    asio::co_spawn(impl_->Io, Impl::AcceptLoop(impl_, a), asio::detached);
  }
  return {};
}

Result<> PanelServer::Wait() {
  MutexLock lk(impl_->Mu);
  impl_->Done.Wait(impl_->Mu, [&]() REQUIRES(impl_->Mu) { return impl_->Outcome.has_value(); });
  return *impl_->Outcome;
}

void PanelServer::Stop() {
  std::vector<std::shared_ptr<Tcp::acceptor>> as;
  std::set<std::shared_ptr<beast::tcp_stream>> cs;
  {
    MutexLock lk(impl_->Mu);
    impl_->Stopped = true;
    as.swap(impl_->Acceptors);
    cs = impl_->Conns;
  }
  impl_->Handler.Stop();
  for (auto& a : as) {
    asio::post(impl_->Io, [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  for (auto& c : cs) {
    asio::post(c->get_executor(), [c] { c->close(); });
  }
  impl_->Finish({});
}

}  // namespace tavlo
