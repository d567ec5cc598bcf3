#include "devices/creality/creality_link.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <optional>

#include "base/log.h"
#include "base/mutex.h"
#include "base/runtime.h"
#include "base/session_wake.h"

namespace tavlo {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kKeptReadBuffer = 64 * 1024;  // a larger read buffer is given back after its message
constexpr std::chrono::milliseconds kPollGrid{100};

constexpr std::string_view kReqPrinterPara = R"({"method":"get","params":{"ReqPrinterPara":1}})";
constexpr std::string_view kReqBoxsInfo = R"({"method":"get","params":{"boxsInfo":1}})";
constexpr std::string_view kReqHistory = R"({"method":"get","params":{"reqHistory":1}})";
constexpr std::string_view kReqGcodeFile = R"({"method":"get","params":{"reqGcodeFile":1}})";

constexpr const char* kNotConnected = "yazıcıya bağlı değil";

using Strand = asio::strand<asio::io_context::executor_type>;

// One caller of SendAndWait waiting for its message.
class WriteWaiter {
 public:
  // On the strand, before the write: false when the caller already gave up.
  bool Begin() {
    MutexLock lk(mu_);
    if (state_ == State::kAbandoned) return false;
    state_ = State::kWriting;
    return true;
  }
  void Finish(std::string error) {
    {
      MutexLock lk(mu_);
      state_ = State::kDone;
      error_ = std::move(error);
    }
    cv_.SignalAll();
  }
  Result<> Wait(std::chrono::milliseconds timeout) {
    MutexLock lk(mu_);
    if (!cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return state_ == State::kDone; })) {
      if (state_ == State::kQueued) state_ = State::kAbandoned;
      return fail("yazıcıya yazılamadı: zaman aşımı");
    }
    if (!error_.empty()) return fail(error_);
    return {};
  }

 private:
  enum class State { kQueued, kWriting, kDone, kAbandoned };
  Mutex mu_;
  CondVar cv_;
  State state_ GUARDED_BY(mu_) = State::kQueued;
  std::string error_ GUARDED_BY(mu_);
};

struct Outgoing {
  std::string Text;
  std::shared_ptr<WriteWaiter> Done;  // null for messages nobody waits for
};

// One connection attempt and, once the handshake succeeded, the open session. Only touched on the
// link's strand.
struct Session {
  explicit Session(const Strand& strand) : Ws(strand), Resolver(strand), Watchdog(strand), PollTimer(strand) {}

  websocket::stream<Tcp::socket> Ws;
  Tcp::resolver Resolver;
  asio::steady_timer Watchdog;  // closes the connection once `Deadline` passed
  asio::steady_timer PollTimer;
  std::chrono::steady_clock::time_point Deadline;
  const char* Stage = "handshake";
  bool TimedOut = false;
  bool Open = false;
  bool Closed = false;
  std::deque<Outgoing> Queue;
  std::optional<Outgoing> Inflight;
};

// Closes at once, without the closing handshake: every pending operation of the session fails.
void closeSession(Session& s, const char* why) {
  if (s.Closed) return;
  s.Closed = true;
  error_code ignored;
  s.Resolver.cancel();
  beast::get_lowest_layer(s.Ws).close(ignored);
  s.Watchdog.cancel();
  s.PollTimer.cancel();
  for (Outgoing& o : s.Queue) {
    if (o.Done) o.Done->Finish(why);
  }
  s.Queue.clear();
}

// One timer per session instead of one per read: a message only moves the deadline.
void watch(const std::shared_ptr<Session>& s) {
  s->Watchdog.expires_at(s->Deadline);
  s->Watchdog.async_wait([s](error_code ec) {
    if (ec || s->Closed) return;
    if (std::chrono::steady_clock::now() < s->Deadline) {
      watch(s);
      return;
    }
    s->TimedOut = true;
    closeSession(*s, kNotConnected);
  });
}

void pump(const std::shared_ptr<Session>& s) {
  while (!s->Inflight && !s->Queue.empty() && !s->Closed) {
    Outgoing next = std::move(s->Queue.front());
    s->Queue.pop_front();
    if (next.Done && !next.Done->Begin()) continue;
    s->Inflight = std::move(next);
    s->Ws.async_write(asio::buffer(s->Inflight->Text), [s](error_code ec, size_t) {
      if (s->Inflight->Done) s->Inflight->Done->Finish(ec ? "yazıcıya yazılamadı: " + ec.message() : "");
      s->Inflight.reset();
      pump(s);
    });
  }
}

bool enqueue(const std::shared_ptr<Session>& s, Outgoing o, size_t limit) {
  if (!s->Open || s->Closed || s->Queue.size() >= limit) return false;
  s->Queue.push_back(std::move(o));
  pump(s);
  return true;
}

// The end of a poll wait of `period` from `now`, moved later onto a grid of a twentieth of the
// period (100 ms at most): printers whose polls fall into the same slot are then served by one
// wake-up of the hub instead of one each.
std::chrono::steady_clock::time_point pollWake(std::chrono::steady_clock::time_point now,
                                               std::chrono::nanoseconds period) {
  const auto end = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min<std::chrono::nanoseconds>(period / 20, kPollGrid));
  if (step.count() <= 0) return end;
  const auto past = end.time_since_epoch() % step;
  return past.count() == 0 ? end : end + (step - past);
}

class Link : public CrealityLink, public std::enable_shared_from_this<Link> {
 public:
  Link(std::string host, std::weak_ptr<CrealityLinkOwner> owner, CrealityLinkOptions opt)
      // On the session thread with the Bambu Lab sessions: a farm's pushes then share its
      // batched wake-ups instead of waking the shared pool for each printer.
      : strand_(asio::make_strand(Runtime::Instance().SessionIo())),
        host_(std::move(host)),
        owner_(std::move(owner)),
        opt_(opt),
        delayTimer_(strand_) {}

  void Start() override {
    ++tasks_;  // counted from here until the coroutine has ended
    asio::co_spawn(strand_, loop(shared_from_this()), [self = shared_from_this()](std::exception_ptr e) {
      --self->tasks_;
      if (e) logf("Creality bağlantı döngüsü beklenmedik biçimde bitti: %s", self->host_.c_str());
    });
  }

  void Stop() override {
    stopped_ = true;
    postToSessionThread(strand_, [self = shared_from_this()] {
      self->delayTimer_.cancel();
      if (self->session_) closeSession(*self->session_, kNotConnected);
    });
  }

  bool Send(std::string text) override {
    if (stopped_) return false;
    if (strand_.running_in_this_thread()) return session_ && enqueue(session_, {std::move(text), nullptr}, opt_.QueueLimit);
    postToSessionThread(strand_, [self = shared_from_this(), t = std::move(text)]() mutable {
      if (self->session_) enqueue(self->session_, {std::move(t), nullptr}, self->opt_.QueueLimit);
    });
    return true;
  }

  Result<> SendAndWait(std::string text, std::chrono::milliseconds timeout) override {
    if (stopped_) return fail(kNotConnected);
    auto waiter = std::make_shared<WriteWaiter>();
    postToSessionThread(strand_, [self = shared_from_this(), t = std::move(text), waiter]() mutable {
      const std::shared_ptr<Session>& s = self->session_;
      if (!s || !s->Open || s->Closed) {
        waiter->Finish(kNotConnected);
      } else if (!enqueue(s, {std::move(t), waiter}, self->opt_.QueueLimit)) {
        waiter->Finish("yazıcıya yazılamadı: kuyruk dolu");
      }
    });
    return waiter->Wait(timeout);
  }

  bool Running() const override { return tasks_.load() > 0; }

 private:
  static asio::awaitable<void> loop(std::shared_ptr<Link> self) {
    std::chrono::milliseconds wait{0};
    while (!self->stopped_) {
      bool reached = false;
      std::string error = co_await session(self, reached);
      self->session_.reset();
      if (self->stopped_) break;
      auto owner = self->owner_.lock();
      if (!owner) break;
      owner->OnLinkClosed(error);
      owner.reset();
      wait = crealityReconnectDelay(wait, reached, self->opt_);
      self->delayTimer_.expires_after(wait);
      co_await self->delayTimer_.async_wait(kAwaitTuple);
    }
  }

  static asio::awaitable<std::string> session(std::shared_ptr<Link> self, bool& reached) {
    auto s = std::make_shared<Session>(self->strand_);
    self->session_ = s;
    s->Deadline = std::chrono::steady_clock::now() + self->opt_.HandshakeTimeout;
    watch(s);

    std::vector<Tcp::endpoint> endpoints;
    const auto port = static_cast<unsigned short>(self->opt_.Port);
    error_code aec;
    asio::ip::address addr = asio::ip::make_address(self->host_, aec);
    const bool literal = !aec;
    if (literal) {
      endpoints.emplace_back(addr, port);
    } else {
      const std::string service = std::to_string(port);
      auto [rec, results] = co_await s->Resolver.async_resolve(self->host_, service, kAwaitTuple);
      if (rec) co_return failure(*s, rec);
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    auto [cec, ep] = co_await asio::async_connect(beast::get_lowest_layer(s->Ws), endpoints, kAwaitTuple);
    if (cec) co_return failure(*s, cec);
    error_code ignored;
    beast::get_lowest_layer(s->Ws).set_option(Tcp::no_delay(true), ignored);

    s->Ws.auto_fragment(false);
    s->Ws.read_message_max(self->opt_.MessageLimit);
    const std::string hostHeader = (literal && addr.is_v6() ? "[" + self->host_ + "]" : self->host_) + ":" + std::to_string(port);
    auto [hec] = co_await s->Ws.async_handshake(hostHeader, "/", kAwaitTuple);
    if (hec) co_return failure(*s, hec);
    if (s->Closed) co_return failure(*s, hec);
    s->Ws.text(true);

    s->Open = true;
    reached = true;
    s->Stage = "read";
    s->Deadline = std::chrono::steady_clock::now() + self->opt_.ReadTimeout;
    if (auto owner = self->owner_.lock()) owner->OnLinkOpen();
    ++self->tasks_;
    asio::co_spawn(self->strand_, poll(self, s), [self](std::exception_ptr) { --self->tasks_; });

    beast::flat_buffer buf;
    error_code rec;
    for (;;) {
      auto [ec, n] = co_await s->Ws.async_read(buf, kAwaitTuple);
      if (ec) {
        rec = ec;
        break;
      }
      s->Deadline = std::chrono::steady_clock::now() + self->opt_.ReadTimeout;
      if (s->Ws.got_text() && !self->stopped_) {
        auto owner = self->owner_.lock();
        if (!owner) break;
        const auto data = buf.cdata();
        owner->OnLinkText(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buf.consume(buf.size());
      if (buf.capacity() > kKeptReadBuffer) buf.shrink_to_fit();
    }
    co_return failure(*s, rec);
  }

  static asio::awaitable<void> poll(std::shared_ptr<Link> self, std::shared_ptr<Session> s) {
    for (uint64_t n = 0; !s->Closed && !self->stopped_; ++n) {
      for (std::string_view r : crealityPollRequests(n)) enqueue(s, {std::string(r), nullptr}, self->opt_.QueueLimit);
      std::chrono::nanoseconds period{0};
      if (auto owner = self->owner_.lock()) {
        period = owner->PollPeriod();
      } else {
        break;
      }
      s->PollTimer.expires_at(pollWake(std::chrono::steady_clock::now(), period));
      co_await s->PollTimer.async_wait(kAwaitTuple);
    }
  }

  // Ends the session and tells why.
  static std::string failure(Session& s, const error_code& ec) {
    std::string why;
    if (s.TimedOut) {
      why = std::string(s.Stage) == "handshake" ? "handshake timed out" : "read timed out";
    } else if (ec) {
      why = ec.message();
    } else {
      why = "closed";
    }
    closeSession(s, kNotConnected);
    return why;
  }

  Strand strand_;
  const std::string host_;
  const std::weak_ptr<CrealityLinkOwner> owner_;
  const CrealityLinkOptions opt_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> tasks_{0};
  // Touched only on strand_.
  asio::steady_timer delayTimer_;
  std::shared_ptr<Session> session_;
};

}  // namespace

std::vector<std::string_view> crealityPollRequests(uint64_t cycle) {
  std::vector<std::string_view> out{kReqPrinterPara};
  if (cycle % 3 == 0) out.push_back(kReqBoxsInfo);
  if (cycle % 10 == 0) {
    out.push_back(kReqHistory);
    out.push_back(kReqGcodeFile);
  }
  return out;
}

std::chrono::milliseconds crealityReconnectDelay(std::chrono::milliseconds previous, bool reached,
                                                 const CrealityLinkOptions& opt) {
  if (reached || previous.count() <= 0) return opt.ReconnectFirst;
  return previous < opt.ReconnectDoubleBelow ? previous * 2 : previous;
}

std::shared_ptr<CrealityLink> newCrealityLink(std::string host, std::weak_ptr<CrealityLinkOwner> owner,
                                              CrealityLinkOptions opt) {
  return std::make_shared<Link>(std::move(host), std::move(owner), opt);
}

}  // namespace tavlo
