#include "remote/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "cloud/firebase.h"
#include "remote/remote_commands.h"

#ifndef TAVLO_RELAY_URL
#define TAVLO_RELAY_URL "wss://api.varnitel.com/v1/relay"
#endif

namespace tavlo {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using ErrorCode = boost::system::error_code;
using std::chrono::milliseconds;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Invalid UTF-8 from a printer (a file name, a printer name) is replaced, not thrown.
std::string toText(const Record& msg) { return msg.dump(-1, ' ', false, Record::error_handler_t::replace); }

struct Endpoint {
  bool Secure = true;
  std::string Host, Port, Target;
};

// "wss://host[:port][/path]"; "ws://" only when `allowPlain`.
Result<Endpoint> parseEndpoint(const std::string& url, bool allowPlain) {
  Endpoint e;
  std::string rest;
  if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else if (url.starts_with("ws://") && allowPlain) {
    e.Secure = false;
    rest = url.substr(5);
  } else {
    return fail("relay URL must be wss://");
  }
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  e.Target = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    e.Host = authority.substr(0, colon);
    e.Port = authority.substr(colon + 1);
  } else {
    e.Host = authority;
    e.Port = e.Secure ? "443" : "80";
  }
  if (e.Host.size() > 2 && e.Host.front() == '[' && e.Host.back() == ']') e.Host = e.Host.substr(1, e.Host.size() - 2);
  if (e.Host.empty() || e.Port.empty()) return fail("relay URL without host");
  return e;
}

struct Pending {
  std::string Text;
  std::function<void(bool)> Done;
};

// One WebSocket connection. Everything below is touched on the relay's strand only.
class Conn {
 public:
  explicit Conn(Strand s) : Exec(s) {}
  virtual ~Conn() = default;

  virtual asio::awaitable<ErrorCode> Handshake(const tcp::resolver::results_type& addrs, const Endpoint& e) = 0;
  virtual asio::awaitable<ErrorCode> Read(beast::flat_buffer& b) = 0;
  virtual asio::awaitable<ErrorCode> WriteText(const std::string& text) = 0;
  virtual void SetLimit(size_t bytes) = 0;

  // Ends the connection at once (no closing handshake): pending reads and writes fail.
  void Close() {
    if (Closed) return;
    Closed = true;
    abortSocket();
    for (auto& w : Timers) {
      if (auto t = w.lock()) t->cancel();
    }
  }

  Strand Exec;
  bool Closed = false;
  bool Writing = false;
  std::deque<Pending> Queue;
  std::vector<std::weak_ptr<asio::steady_timer>> Timers;

 protected:
  virtual void abortSocket() = 0;
};

template <class Next>
class ConnOf : public Conn {
 public:
  static constexpr bool kPlain = std::is_same_v<Next, beast::tcp_stream>;

  explicit ConnOf(Strand s)
    requires kPlain
      : Conn(s), ws_(s) {}
  ConnOf(Strand s, std::shared_ptr<ssl::context> ctx)
    requires(!kPlain)
      : Conn(s), ctx_(std::move(ctx)), ws_(s, *ctx_) {}

  asio::awaitable<ErrorCode> Handshake(const tcp::resolver::results_type& addrs, const Endpoint& e) override {
    auto [ec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(addrs, kAwait);
    if (ec) co_return ec;
    if constexpr (!kPlain) {
      SSL* h = ws_.next_layer().native_handle();
      // The name (or address) the certificate must carry; SNI only for names.
      ErrorCode aec;
      asio::ip::make_address(e.Host, aec);
      bool named = aec.failed();
      int ok = named ? SSL_set_tlsext_host_name(h, e.Host.c_str()) && SSL_set1_host(h, e.Host.c_str())
                     : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), e.Host.c_str());
      if (!ok) co_return asio::error::invalid_argument;
      auto [tec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kAwait);
      if (tec) co_return tec;
    }
    std::string host = e.Host;
    if (!((e.Secure && e.Port == "443") || (!e.Secure && e.Port == "80"))) host += ":" + e.Port;
    auto [wec] = co_await ws_.async_handshake(host, e.Target, kAwait);
    if (!wec) ws_.text(true);
    co_return wec;
  }

  asio::awaitable<ErrorCode> Read(beast::flat_buffer& b) override {
    auto [ec, n] = co_await ws_.async_read(b, kAwait);
    co_return ec;
  }

  asio::awaitable<ErrorCode> WriteText(const std::string& text) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kAwait);
    co_return ec;
  }

  void SetLimit(size_t bytes) override { ws_.read_message_max(bytes); }

 protected:
  void abortSocket() override {
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // before ws_: the TLS stream uses it
  websocket::stream<Next> ws_;
};

// Closes `c` when the operation it guards is not done within `d`.
class Watchdog {
 public:
  Watchdog(Strand s, milliseconds d, const std::shared_ptr<Conn>& c) : t_(s) {
    t_.expires_after(d);
    t_.async_wait([w = std::weak_ptr<Conn>(c)](ErrorCode ec) {
      if (ec) return;
      if (auto p = w.lock()) p->Close();
    });
  }
  ~Watchdog() { t_.cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  asio::steady_timer t_;
};

struct CamStream {
  explicit CamStream(Strand s) : Timer(std::make_shared<asio::steady_timer>(s)) {}
  void Stop() {
    Stopped = true;
    Timer->cancel();
  }
  std::shared_ptr<asio::steady_timer> Timer;
  bool Stopped = false;  // strand only
};

}  // namespace

std::string relayURL() {
  const char* env = std::getenv("VARNITEL_RELAY_URL");
  return env && *env ? env : TAVLO_RELAY_URL;
}

struct Relay::Impl : std::enable_shared_from_this<Impl> {
  Impl(RelayBackend* h, TimePoint down, RelayOptions o)
      : hub(h), opt(o), exec(asio::make_strand(Runtime::Instance().Io())), sleepTimer(exec), downSince(down) {}

  RelayBackend* const hub;
  const RelayOptions opt;
  Strand exec;
  std::atomic<bool> stopping{false};
  // Strand only.
  asio::steady_timer sleepTimer;
  std::shared_ptr<Conn> current;  // connecting or connected

  Mutex mu;
  std::shared_ptr<Conn> conn GUARDED_BY(mu);
  bool ready GUARDED_BY(mu) = false;
  TimePoint downSince GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<CamStream>> cams GUARDED_BY(mu);

  Mutex tasksMu;
  CondVar tasksCv;
  int tasks GUARDED_BY(tasksMu) = 0;

  // --- tasks ---

  void taskStarted() {
    MutexLock lock(tasksMu);
    ++tasks;
  }
  void taskDone() {
    MutexLock lock(tasksMu);
    --tasks;
    tasksCv.SignalAll();
  }
  void spawn(asio::awaitable<void> body) {
    taskStarted();
    asio::co_spawn(exec, std::move(body), [self = shared_from_this()](const std::exception_ptr& e) {
      if (e) logf("Sunucu aktarımı görevi beklenmedik biçimde bitti");
      self->taskDone();
    });
  }
  // Blocking work (a command, a reload) on the blocking pool.
  void offloadWork(std::function<void()> fn) {
    taskStarted();
    asio::post(Runtime::Instance().BlockingPool(), [self = shared_from_this(), fn = std::move(fn)] {
      if (!self->stopping) fn();
      self->taskDone();
    });
  }
  void waitTasks() {
    MutexLock lock(tasksMu);
    tasksCv.Wait(tasksMu, [&]() REQUIRES(tasksMu) { return tasks == 0; });
  }

  void stop() {
    stopping = true;
    asio::post(exec, [self = shared_from_this()] {
      self->sleepTimer.cancel();
      if (self->current) self->current->Close();
    });
  }

  asio::awaitable<bool> sleep(milliseconds d) {
    if (stopping) co_return false;
    sleepTimer.expires_after(d);
    co_await sleepTimer.async_wait(kAwait);
    co_return !stopping;
  }

  // --- writing ---

  void enqueue(const std::shared_ptr<Conn>& c, std::string text, std::function<void(bool)> done) {
    c->Queue.push_back({std::move(text), std::move(done)});
    if (c->Writing) return;
    c->Writing = true;
    spawn(writer(c));
  }

  // The one writer of a connection: whole messages, one at a time, in order.
  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    while (!c->Queue.empty()) {
      Pending p = std::move(c->Queue.front());
      c->Queue.pop_front();
      bool ok = false;
      if (!c->Closed) {
        Watchdog wd(exec, opt.Write, c);
        ErrorCode ec = co_await c->WriteText(p.Text);
        ok = !ec && !c->Closed;
        // A write that failed half-way leaves the stream unusable.
        if (!ok) c->Close();
      }
      if (p.Done) p.Done(ok);
    }
    c->Writing = false;
  }

  // From a coroutine on the strand.
  asio::awaitable<bool> sendOn(std::shared_ptr<Conn> c, std::string text) {
    auto ch = std::make_shared<asio::experimental::channel<void(ErrorCode, bool)>>(exec, 1);
    enqueue(c, std::move(text), [ch](bool ok) { ch->try_send(ErrorCode{}, ok); });
    auto [ec, ok] = co_await ch->async_receive(kAwait);
    co_return !ec && ok;
  }

  // From any thread but the strand's.
  bool send(const Record& msg) {
    std::shared_ptr<Conn> c;
    {
      MutexLock lock(mu);
      if (!ready || !conn) return false;
      c = conn;
    }
    std::string text = toText(msg);
    if (exec.running_in_this_thread()) {  // cannot wait here: queue it
      enqueue(c, std::move(text), nullptr);
      return !c->Closed;
    }
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> f = done->get_future();
    asio::post(exec, [self = shared_from_this(), c, text = std::move(text), done]() mutable {
      self->enqueue(c, std::move(text), [done](bool ok) { done->set_value(ok); });
    });
    // The writer answers within the write limit; the margin covers a queue ahead of us.
    if (f.wait_for(opt.Write * 3 + std::chrono::seconds(1)) != std::future_status::ready) return false;
    return f.get();
  }

  std::string beatText() { return toText(Record{{"t", "beat"}, {"printerIds", hub->WatchedIDs()}}); }

  asio::awaitable<Result<std::string>> authText() {
    auto fetch = [h = hub]() -> Result<std::string> {
      auto token = h->Account().Token();
      if (!token) return std::unexpected(token.error());
      Record m{{"t", "auth"},           {"token", *token},          {"role", "hub"},
               {"deviceId", h->CurrentSettings().DeviceId}, {"version", TAVLO_VERSION},
               {"platform", "linux"},   {"name", hostName()}};
      return toText(m);
    };
    Result<std::string> r = co_await blocking(std::move(fetch));
    co_return r;
  }

  // --- the connection loop ---

  asio::awaitable<void> run() {
    milliseconds delay{5000};
    while (!stopping) {
      if (hub->DevMode() || !hub->Account().SignedIn()) {
        if (!co_await sleep(opt.Waiting)) break;
        continue;
      }
      bool wasReady = co_await session();
      if (wasReady) {
        delay = opt.BackoffMin;
      } else if (delay < opt.BackoffMax) {
        delay = std::clamp(delay * 2, opt.BackoffMin, opt.BackoffMax);
      }
      if (!co_await sleep(delay)) break;
    }
  }

  asio::awaitable<std::shared_ptr<Conn>> dial() {
    auto ep = parseEndpoint(relayURL(), std::getenv("VARNITEL_RELAY_URL") && *std::getenv("VARNITEL_RELAY_URL"));
    if (!ep) {
      static std::once_flag once;
      std::call_once(once, [] { logf("Sunucu aktarımı adresi kullanılamıyor"); });
      co_return nullptr;
    }
    std::shared_ptr<Conn> c;
    if (ep->Secure) {
      auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      ctx->set_default_verify_paths();  // the system's store, or SSL_CERT_FILE / SSL_CERT_DIR
      ctx->set_verify_mode(ssl::verify_peer);
      c = std::make_shared<TlsConn>(exec, ctx);
    } else {
      c = std::make_shared<ConnOf<beast::tcp_stream>>(exec);
    }
    current = c;
    if (stopping) co_return nullptr;
    Watchdog wd(exec, opt.Dial, c);
    tcp::resolver resolver(exec);
    auto [rec, addrs] = co_await resolver.async_resolve(ep->Host, ep->Port, kAwait);
    if (rec || c->Closed) co_return nullptr;
    ErrorCode ec = co_await c->Handshake(addrs, *ep);
    if (ec || c->Closed) {
      c->Close();
      co_return nullptr;
    }
    co_return c;
  }

  // One connection from dial to loss; true when it reached "ready".
  asio::awaitable<bool> session() {
    std::shared_ptr<Conn> c = co_await dial();
    if (!c) co_return false;
    c->SetLimit(opt.MaxMessage);
    Result<std::string> auth = co_await authText();
    if (!auth || stopping || !co_await sendOn(c, std::move(*auth))) {
      c->Close();
      co_return false;
    }
    beast::flat_buffer buf;
    {
      Watchdog wd(exec, opt.ReadyWait, c);
      ErrorCode ec = co_await c->Read(buf);
      Record first = ec || c->Closed ? Record() : Record::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (getString(first, "t") != "ready") {
        std::string code = getString(first, "code");
        if (!code.empty()) logf("Sunucu aktarımı reddetti: %s", code.c_str());
        c->Close();
        co_return false;
      }
    }
    if (stopping) {
      c->Close();
      co_return false;
    }
    {
      MutexLock lock(mu);
      conn = c;
      ready = true;
    }
    logf("Sunucu aktarımına bağlanıldı");
    co_await sendOn(c, beatText());
    spawn(keepAlive(c));
    spawn(reauth(c));
    spawn(beats(c));
    for (;;) {
      buf.clear();
      Watchdog wd(exec, opt.ReadLimit, c);
      ErrorCode ec = co_await c->Read(buf);
      if (ec || c->Closed) break;
      handle(c, beast::buffers_to_string(buf.data()));
    }
    std::map<std::string, std::shared_ptr<CamStream>> ended;
    {
      MutexLock lock(mu);
      conn.reset();
      ready = false;
      downSince = now();
      ended.swap(cams);
    }
    for (auto& [id, st] : ended) st->Stop();
    logf("Sunucu aktarımı koptu");
    c->Close();
    co_return true;
  }

  // Sleeps on a timer of the connection; false once the connection is closed.
  static asio::awaitable<bool> connSleep(std::shared_ptr<Conn> c, std::shared_ptr<asio::steady_timer> t, milliseconds d) {
    if (c->Closed) co_return false;
    t->expires_after(d);
    co_await t->async_wait(kAwait);
    co_return !c->Closed;
  }
  std::shared_ptr<asio::steady_timer> connTimer(const std::shared_ptr<Conn>& c) {
    auto t = std::make_shared<asio::steady_timer>(exec);
    c->Timers.push_back(t);
    return t;
  }

  asio::awaitable<void> keepAlive(std::shared_ptr<Conn> c) {
    auto t = connTimer(c);
    while (co_await connSleep(c, t, opt.Ping)) co_await sendOn(c, R"({"t":"ping"})");
  }

  // A fresh token on the same connection; a failure changes nothing here.
  asio::awaitable<void> reauth(std::shared_ptr<Conn> c) {
    auto t = connTimer(c);
    while (co_await connSleep(c, t, opt.Reauth)) {
      Result<std::string> auth = co_await authText();
      if (auth && !c->Closed) co_await sendOn(c, std::move(*auth));
    }
  }

  asio::awaitable<void> beats(std::shared_ptr<Conn> c) {
    auto t = connTimer(c);
    while (co_await connSleep(c, t, opt.Beat)) co_await sendOn(c, beatText());
  }

  // --- incoming ---

  void handle(const std::shared_ptr<Conn>& c, const std::string& text) {
    Record m = Record::parse(text, nullptr, false);
    if (!m.is_object()) return;
    const Record* t = member(m, "t");
    if (!t || !t->is_string()) return;
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind == "cmd") {
      const Record* id = member(m, "id");
      const Record* printer = member(m, "printerId");
      const Record* action = member(m, "action");
      if (!id || !printer || !action || !id->is_string() || !printer->is_string() || !action->is_string()) return;
      offloadWork([self = shared_from_this(), id = id->get<std::string>(), printer = printer->get<std::string>(),
                   action = action->get<std::string>()] {
        std::string err = runCommand(*self->hub, printer, action);
        Record res{{"t", "cmdResult"}, {"id", id}, {"status", err.empty() ? "done" : "failed"}};
        if (!err.empty()) res["error"] = err;
        self->send(res);
      });
    } else if (kind == "cam") {
      const Record* printer = member(m, "printerId");
      const Record* on = member(m, "on");
      if (!printer || !on || !printer->is_string() || !on->is_boolean()) return;
      setCamera(c, printer->get<std::string>(), on->get<bool>());
    } else if (kind == "reload") {
      offloadWork([self = shared_from_this()] { self->hub->ReloadPrinters(); });
    }
  }

  void setCamera(const std::shared_ptr<Conn>& c, const std::string& printerID, bool on) {
    MutexLock lock(mu);
    auto it = cams.find(printerID);
    if (on) {
      if (it != cams.end()) return;
      auto st = std::make_shared<CamStream>(exec);
      cams[printerID] = st;
      spawn(stream(c, printerID, st));
    } else if (it != cams.end()) {
      it->second->Stop();
      cams.erase(it);
    }
  }

  asio::awaitable<void> stream(std::shared_ptr<Conn> c, std::string printerID, std::shared_ptr<CamStream> st) {
    while (!st->Stopped && !c->Closed) {
      auto make = [h = hub, printerID] {
        Record f{{"t", "frame"}, {"printerId", printerID}, {"at", localRFC3339(now())}};
        if (h->CurrentSettings().DisableRemoteCamera) {
          f["error"] = kCmdDisabled;
        } else if (std::shared_ptr<Monitor> m = h->MonitorFor(printerID)) {
          cameraFrame(*m, f);
        } else {
          f["error"] = kCmdNotWatched;
        }
        return toText(f);
      };
      std::string frame = co_await blocking(std::move(make));
      if (st->Stopped) break;
      // Not written: the stream ends; its entry stays until "cam" off or the connection ends.
      if (!co_await sendOn(c, std::move(frame))) break;
      st->Timer->expires_after(opt.Frame);
      co_await st->Timer->async_wait(kAwait);
    }
  }

  using TlsConn = ConnOf<beast::ssl_stream<beast::tcp_stream>>;
};

Relay::Relay(RelayBackend* hub, TimePoint downSince, RelayOptions opt)
    : impl_(std::make_shared<Impl>(hub, downSince, opt)) {}

Relay::~Relay() {
  impl_->stop();
  impl_->waitTasks();
}

bool Relay::Active() {
  MutexLock lock(impl_->mu);
  return impl_->ready;
}

bool Relay::UseFirestore() {
  MutexLock lock(impl_->mu);
  return !impl_->ready && now() - impl_->downSince > impl_->opt.FirestoreAfter;
}

bool Relay::Send(const Record& msg) { return impl_->send(msg); }

bool Relay::SendBeat() {
  if (!Active()) return false;
  return Send(Record{{"t", "beat"}, {"printerIds", impl_->hub->WatchedIDs()}});
}

void Relay::Start() { impl_->spawn(impl_->run()); }

void Relay::Stop() { impl_->stop(); }

size_t Relay::CameraStreamsForTest() {
  MutexLock lock(impl_->mu);
  return impl_->cams.size();
}

}  // namespace tavlo
