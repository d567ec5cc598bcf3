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
#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "base/casefold.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "camera/async_event.h"
#include "cloud/firebase.h"
#include "remote/relay_message.h"
#include "remote/remote_commands.h"

#ifndef TAVLO_RELAY_URL
#define TAVLO_RELAY_URL "wss://api.varnitel.com/v1/relay"
#endif

namespace tavlo {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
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

  virtual asio::awaitable<ErrorCode> Handshake(const Tcp::resolver::results_type& addrs, const Endpoint& e) = 0;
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
  // Set on the strand; read also by command tasks deciding whether their connection still stands.
  std::atomic<bool> Closed{false};
  bool Writing = false;
  // The account whose token authenticated it; fixed before it becomes ready.
  std::string Uid;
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

  asio::awaitable<ErrorCode> Handshake(const Tcp::resolver::results_type& addrs, const Endpoint& e) override {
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
    beast::get_lowest_layer(ws_).socket().shutdown(Tcp::socket::shutdown_both, ignored);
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
    Cancel->Set();
  }
  std::shared_ptr<asio::steady_timer> Timer;
  // Ends a wait for a picture.
  std::shared_ptr<AsyncEvent> Cancel = std::make_shared<AsyncEvent>();
  bool Stopped = false;  // strand only
};

}  // namespace

std::string relayURL() {
  const char* env = std::getenv("VARNITEL_RELAY_URL");
  return env && *env ? env : TAVLO_RELAY_URL;
}

struct Relay::Impl : std::enable_shared_from_this<Impl> {
  Impl(RelayBackend* h, MonoTime down, RelayOptions o)
      : Hub(h), Opt(o), Exec(asio::make_strand(Runtime::Instance().Io())), SleepTimer(Exec), DownSince(down) {}

  RelayBackend* const Hub;
  const RelayOptions Opt;
  Strand Exec;
  std::atomic<bool> Stopping{false};
  // Strand only.
  asio::steady_timer SleepTimer;
  std::shared_ptr<Conn> Current;  // connecting or connected
  bool DialNow = false;           // the account changed: the next wait is skipped

  Mutex Mu;
  std::shared_ptr<Conn> Live GUARDED_BY(Mu);  // the ready connection
  // Written under Mu, together with Live; atomic for Active, which every printer's report asks
  // and which must not queue up on Mu for it.
  std::atomic<bool> Ready{false};
  MonoTime DownSince GUARDED_BY(Mu);
  std::map<std::string, std::shared_ptr<CamStream>> Cams GUARDED_BY(Mu);
  // Counts account changes: a connection dialled before the last one never becomes ready.
  uint64_t Account GUARDED_BY(Mu) = 0;
  // A command and the connection it came on, which alone may carry its answer.
  struct QueuedCommand {
    RelayRequest Request;
    std::weak_ptr<Conn> From;
  };
  struct CommandSlot {
    bool Running = false;
    std::optional<QueuedCommand> Waiting;
  };
  std::map<std::string, CommandSlot> Commands GUARDED_BY(Mu);  // by printer id in lower case
  bool Reloading GUARDED_BY(Mu) = false;
  bool ReloadAgain GUARDED_BY(Mu) = false;

  Mutex TasksMu;
  CondVar TasksCv;
  int Tasks GUARDED_BY(TasksMu) = 0;

  // --- tasks ---

  void TaskStarted() {
    MutexLock lock(TasksMu);
    ++Tasks;
  }
  void TaskDone() {
    MutexLock lock(TasksMu);
    --Tasks;
    TasksCv.SignalAll();
  }
  void Spawn(asio::awaitable<void> body) {
    TaskStarted();
    asio::co_spawn(Exec, std::move(body), [self = shared_from_this()](const std::exception_ptr& e) {
      if (e) logf("Sunucu aktarımı görevi beklenmedik biçimde bitti");
      self->TaskDone();
    });
  }
  // Blocking work (a command, a reload) on the blocking pool.
  void OffloadWork(std::function<void()> fn) {
    TaskStarted();
    asio::post(Runtime::Instance().BlockingPool(), [self = shared_from_this(), fn = std::move(fn)] {
      if (!self->Stopping) fn();
      self->TaskDone();
    });
  }
  void WaitTasks() {
    MutexLock lock(TasksMu);
    TasksCv.Wait(TasksMu, [&]() REQUIRES(TasksMu) { return Tasks == 0; });
  }

  void Stop() {
    Stopping = true;
    asio::post(Exec, [self = shared_from_this()] {
      self->SleepTimer.cancel();
      if (self->Current) self->Current->Close();
    });
  }

  void AccountChanged() {
    std::map<std::string, std::shared_ptr<CamStream>> ended;
    {
      MutexLock lock(Mu);
      ++Account;
      // From here on nothing is written on the old connection: Send finds none.
      if (Live) DownSince = monoNow();
      Live.reset();
      Ready = false;
      ended.swap(Cams);
      // Commands of the old account that wait for their turn are not run for the new one.
      for (auto& [key, slot] : Commands) slot.Waiting.reset();
    }
    asio::post(Exec, [self = shared_from_this(), ended = std::move(ended)] {
      for (const auto& [id, st] : ended) st->Stop();
      if (self->Current) self->Current->Close();
      // A loop waiting to dial (or for a sign-in) looks again now, also when it is about to wait.
      self->DialNow = true;
      self->SleepTimer.cancel();
    });
  }

  asio::awaitable<bool> Sleep(milliseconds d) {
    if (Stopping) co_return false;
    if (std::exchange(DialNow, false)) co_return true;
    SleepTimer.expires_after(d);
    co_await SleepTimer.async_wait(kAwait);
    co_return !Stopping;
  }

  // --- writing ---

  void Enqueue(const std::shared_ptr<Conn>& c, std::string text, std::function<void(bool)> done) {
    c->Queue.push_back({std::move(text), std::move(done)});
    if (c->Writing) return;
    c->Writing = true;
    Spawn(Writer(c));
  }

  // The one writer of a connection: whole messages, one at a time, in order.
  asio::awaitable<void> Writer(std::shared_ptr<Conn> c) {
    while (!c->Queue.empty()) {
      Pending p = std::move(c->Queue.front());
      c->Queue.pop_front();
      bool ok = false;
      if (!c->Closed) {
        Watchdog wd(Exec, Opt.Write, c);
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
  asio::awaitable<bool> SendOn(std::shared_ptr<Conn> c, std::string text) {
    auto ch = std::make_shared<asio::experimental::channel<void(ErrorCode, bool)>>(Exec, 1);
    Enqueue(c, std::move(text), [ch](bool ok) { ch->try_send(ErrorCode{}, ok); });
    auto [ec, ok] = co_await ch->async_receive(kAwait);
    co_return !ec && ok;
  }

  // From any thread but the strand's: on the ready connection, when it is `uid`'s.
  bool Send(const Record& msg, const std::string& uid) {
    std::shared_ptr<Conn> c;
    {
      MutexLock lock(Mu);
      if (!Ready || !Live || Live->Uid != uid) return false;
      c = Live;
    }
    return SendVia(c, msg);
  }

  // On that connection only, if it still stands.
  bool SendVia(const std::shared_ptr<Conn>& c, const Record& msg) {
    if (!c || c->Closed) return false;
    std::string text = toText(msg);
    if (Exec.running_in_this_thread()) {  // cannot wait here: queue it
      Enqueue(c, std::move(text), nullptr);
      return !c->Closed;
    }
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> f = done->get_future();
    asio::post(Exec, [self = shared_from_this(), c, text = std::move(text), done]() mutable {
      self->Enqueue(c, std::move(text), [done](bool ok) { done->set_value(ok); });
    });
    // The writer answers within the write limit; the margin covers a queue ahead of us.
    if (f.wait_for(Opt.Write * 3 + std::chrono::seconds(1)) != std::future_status::ready) return false;
    return f.get();
  }

  std::string BeatText() { return toText(Record{{"t", "beat"}, {"printerIds", Hub->WatchedIDs()}}); }

  struct Auth {
    std::string Text;
    std::string Uid;
  };
  asio::awaitable<Result<Auth>> AuthText() {
    auto fetch = [h = Hub]() -> Result<Auth> {
      auto cred = h->Account().CurrentCredentials();
      if (!cred) return std::unexpected(cred.error());
      Record m{{"t", "auth"},           {"token", cred->IdToken},   {"role", "hub"},
               {"deviceId", h->CurrentSettings().DeviceId}, {"version", TAVLO_VERSION},
               {"platform", "linux"},   {"name", hostName()}};
      return Auth{toText(m), cred->Uid};
    };
    Result<Auth> r = co_await blocking(std::move(fetch));
    co_return r;
  }

  // --- the connection loop ---

  asio::awaitable<void> Run() {
    milliseconds delay{5000};
    while (!Stopping) {
      if (Hub->DevMode() || !Hub->Account().SignedIn()) {
        if (!co_await Sleep(Opt.Waiting)) break;
        continue;
      }
      bool wasReady = co_await Session();
      if (wasReady) {
        delay = Opt.BackoffMin;
      } else if (delay < Opt.BackoffMax) {
        delay = std::clamp(delay * 2, Opt.BackoffMin, Opt.BackoffMax);
      }
      if (!co_await Sleep(delay)) break;
    }
  }

  asio::awaitable<std::shared_ptr<Conn>> Dial() {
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
      c = std::make_shared<TlsConn>(Exec, ctx);
    } else {
      c = std::make_shared<ConnOf<beast::tcp_stream>>(Exec);
    }
    Current = c;
    if (Stopping) co_return nullptr;
    Watchdog wd(Exec, Opt.Dial, c);
    Tcp::resolver resolver(Exec);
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
  asio::awaitable<bool> Session() {
    uint64_t account = 0;
    {
      MutexLock lock(Mu);
      account = Account;
    }
    std::shared_ptr<Conn> c = co_await Dial();
    if (!c) co_return false;
    c->SetLimit(Opt.MaxMessage);
    Result<Auth> auth = co_await AuthText();
    if (!auth || Stopping || !co_await SendOn(c, std::move(auth->Text))) {
      c->Close();
      co_return false;
    }
    c->Uid = std::move(auth->Uid);
    beast::flat_buffer buf;
    {
      Watchdog wd(Exec, Opt.ReadyWait, c);
      ErrorCode ec = co_await c->Read(buf);
      RelayAuthAnswer first =
          ec || c->Closed ? RelayAuthAnswer{} : parseRelayAuthAnswer(beast::buffers_to_string(buf.data()));
      if (!first.Ready) {
        if (!first.Code.empty()) logf("Sunucu aktarımı reddetti: %s", first.Code.c_str());
        c->Close();
        co_return false;
      }
    }
    if (Stopping) {
      c->Close();
      co_return false;
    }
    bool stale = false;
    {
      MutexLock lock(Mu);
      // Authenticated with a token of an account that is gone: never used.
      stale = Account != account;
      if (!stale) {
        Live = c;
        Ready = true;
      }
    }
    if (stale) {
      c->Close();
      co_return false;
    }
    logf("Sunucu aktarımına bağlanıldı");
    co_await SendOn(c, BeatText());
    Spawn(KeepAlive(c));
    Spawn(Reauth(c));
    Spawn(Beats(c));
    for (;;) {
      buf.clear();
      Watchdog wd(Exec, Opt.ReadLimit, c);
      ErrorCode ec = co_await c->Read(buf);
      if (ec || c->Closed) break;
      Handle(c, beast::buffers_to_string(buf.data()));
    }
    std::map<std::string, std::shared_ptr<CamStream>> ended;
    {
      MutexLock lock(Mu);
      Live.reset();
      Ready = false;
      DownSince = monoNow();
      ended.swap(Cams);
    }
    for (auto& [id, st] : ended) st->Stop();
    logf("Sunucu aktarımı koptu");
    c->Close();
    co_return true;
  }

  // Sleeps on a timer of the connection; false once the connection is closed.
  static asio::awaitable<bool> ConnSleep(std::shared_ptr<Conn> c, std::shared_ptr<asio::steady_timer> t, milliseconds d) {
    if (c->Closed) co_return false;
    t->expires_after(d);
    co_await t->async_wait(kAwait);
    co_return !c->Closed;
  }
  std::shared_ptr<asio::steady_timer> ConnTimer(const std::shared_ptr<Conn>& c) {
    auto t = std::make_shared<asio::steady_timer>(Exec);
    c->Timers.push_back(t);
    return t;
  }

  asio::awaitable<void> KeepAlive(std::shared_ptr<Conn> c) {
    auto t = ConnTimer(c);
    while (co_await ConnSleep(c, t, Opt.Ping)) co_await SendOn(c, R"({"t":"ping"})");
  }

  // A fresh token on the same connection; a failure changes nothing here.
  asio::awaitable<void> Reauth(std::shared_ptr<Conn> c) {
    auto t = ConnTimer(c);
    while (co_await ConnSleep(c, t, Opt.Reauth)) {
      Result<Auth> auth = co_await AuthText();
      if (!auth || c->Closed) continue;
      // Never another account's token on this connection.
      if (auth->Uid != c->Uid) {
        c->Close();
        break;
      }
      co_await SendOn(c, std::move(auth->Text));
    }
  }

  asio::awaitable<void> Beats(std::shared_ptr<Conn> c) {
    auto t = ConnTimer(c);
    while (co_await ConnSleep(c, t, Opt.Beat)) co_await SendOn(c, BeatText());
  }

  // --- incoming ---

  void Handle(const std::shared_ptr<Conn>& c, const std::string& text) {
    RelayRequest r = parseRelayRequest(text);
    switch (r.What) {
      case RelayRequest::Kind::kCommand: Command(std::move(r), c); break;
      case RelayRequest::Kind::kCamera: SetCamera(c, r.PrinterId, r.On); break;
      case RelayRequest::Kind::kReload: Reload(); break;
      case RelayRequest::Kind::kNone: break;
    }
  }

  // A printer gets one command at a time, and at most one more waits: a newer command takes the
  // waiting one's place, which is answered "busy". A flood of commands reaches the printer as two.
  // Answers go back on the connection the command came on, or nowhere: after an account change
  // the next connection is another account's.
  void Command(RelayRequest r, const std::shared_ptr<Conn>& from) {
    std::optional<QueuedCommand> displaced;
    bool queued = false;
    const std::string key = toLower(r.PrinterId);
    QueuedCommand q{std::move(r), from};
    {
      MutexLock lock(Mu);
      CommandSlot& slot = Commands[key];
      if (slot.Running) {
        if (slot.Waiting) displaced = std::move(slot.Waiting);
        slot.Waiting = std::move(q);
        queued = true;
      } else {
        slot.Running = true;
      }
    }
    if (std::shared_ptr<Conn> to = displaced ? displaced->From.lock() : nullptr; to && !to->Closed) {
      Enqueue(to, toText(Record{{"t", "cmdResult"}, {"id", displaced->Request.Id}, {"status", "failed"}, {"error", kCmdBusy}}),
              nullptr);
    }
    if (queued) return;
    OffloadWork([self = shared_from_this(), key, q = std::move(q)]() mutable {
      for (;;) {
        // A command whose connection has gone (the account changed, or the relay dropped it)
        // is not run: nobody could be told its result.
        std::shared_ptr<Conn> c = q.From.lock();
        if (c && !c->Closed) {
          std::string err = runCommand(*self->Hub, q.Request.PrinterId, q.Request.Action);
          Record res{{"t", "cmdResult"}, {"id", q.Request.Id}, {"status", err.empty() ? "done" : "failed"}};
          if (!err.empty()) res["error"] = err;
          self->SendVia(c, res);
        }
        MutexLock lock(self->Mu);
        auto it = self->Commands.find(key);
        if (it == self->Commands.end() || !it->second.Waiting || self->Stopping) {
          if (it != self->Commands.end()) self->Commands.erase(it);
          return;
        }
        q = std::move(*it->second.Waiting);
        it->second.Waiting.reset();
      }
    });
  }

  // Reloads asked for while one runs make one more reload after it, not one each.
  void Reload() {
    {
      MutexLock lock(Mu);
      if (Reloading) {
        ReloadAgain = true;
        return;
      }
      Reloading = true;
    }
    OffloadWork([self = shared_from_this()] {
      for (;;) {
        self->Hub->ReloadPrinters();
        MutexLock lock(self->Mu);
        if (!self->ReloadAgain || self->Stopping) {
          self->Reloading = false;
          self->ReloadAgain = false;
          return;
        }
        self->ReloadAgain = false;
      }
    });
  }

  // Streams are keyed by the printer they resolve to: ids that differ only in letter case name
  // one printer (as MonitorFor finds it), so they share one stream.
  void SetCamera(const std::shared_ptr<Conn>& c, const std::string& printerID, bool on) {
    std::shared_ptr<CamStream> stopped;
    {
      MutexLock lock(Mu);
      auto it = std::find_if(Cams.begin(), Cams.end(), [&](const auto& e) { return equalFold(e.first, printerID); });
      if (on) {
        if (it != Cams.end()) return;
        auto st = std::make_shared<CamStream>(Exec);
        Cams[printerID] = st;
        Spawn(Stream(c, printerID, st));
      } else if (it != Cams.end()) {
        stopped = std::move(it->second);
        Cams.erase(it);
      }
    }
    if (stopped) stopped->Stop();
  }

  // Frames of one printer's camera. Waits for pictures hold no thread, so any number of watched
  // cameras leave the pools to the account and to the cameras' own start.
  asio::awaitable<void> Stream(std::shared_ptr<Conn> c, std::string printerID, std::shared_ptr<CamStream> st) {
    RelayBackend* hub = Hub;
    const std::string* id = &printerID;
    struct Target {
      bool Disabled = false;
      std::shared_ptr<Monitor> M;
    };
    while (!st->Stopped && !c->Closed) {
      Record f{{"t", "frame"}, {"printerId", printerID}, {"at", localRFC3339(now())}};
      Target target = co_await blocking(Runtime::Instance().CameraPool(), [hub, id] {
        Target t;
        t.Disabled = hub->CurrentSettings().DisableRemoteCamera;
        if (!t.Disabled) t.M = hub->MonitorFor(*id);
        return t;
      });
      if (target.Disabled) {
        f["error"] = kCmdDisabled;
      } else if (target.M) {
        co_await cameraFrame(std::move(target.M), f, st->Cancel.get());
      } else {
        f["error"] = kCmdNotWatched;
      }
      if (st->Stopped) break;
      const Record* fp = &f;
      std::string frame = co_await blocking(Runtime::Instance().CameraPool(), [fp] { return toText(*fp); });
      // Not written: the stream ends; its entry stays until "cam" off or the connection ends.
      const bool sent = co_await SendOn(c, std::move(frame));
      if (!sent) break;
      st->Timer->expires_after(Opt.Frame);
      co_await st->Timer->async_wait(kAwait);
    }
  }

  using TlsConn = ConnOf<beast::ssl_stream<beast::tcp_stream>>;
};

Relay::Relay(RelayBackend* hub, MonoTime downSince, RelayOptions opt)
    : impl_(std::make_shared<Impl>(hub, downSince, opt)) {}

Relay::~Relay() {
  impl_->Stop();
  impl_->WaitTasks();
}

bool Relay::Active() { return impl_->Ready.load(); }

bool Relay::UseFirestore() {
  MutexLock lock(impl_->Mu);
  return !impl_->Ready && monoNow() - impl_->DownSince > impl_->Opt.FirestoreAfter;
}

bool Relay::Send(const Record& msg, const std::string& uid) { return impl_->Send(msg, uid); }

bool Relay::SendBeat() {
  std::shared_ptr<Conn> c;
  {
    MutexLock lock(impl_->Mu);
    if (!impl_->Ready || !impl_->Live) return false;
    c = impl_->Live;
  }
  return impl_->SendVia(c, Record{{"t", "beat"}, {"printerIds", impl_->Hub->WatchedIDs()}});
}

void Relay::Start() { impl_->Spawn(impl_->Run()); }

void Relay::Stop() { impl_->Stop(); }

void Relay::AccountChanged() { impl_->AccountChanged(); }

size_t Relay::CameraStreamsForTest() {
  MutexLock lock(impl_->Mu);
  return impl_->Cams.size();
}

}  // namespace tavlo
