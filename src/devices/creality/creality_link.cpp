#include "devices/creality/creality_link.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <optional>
#include <random>

#include <openssl/rand.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/runtime.h"
#include "base/session_wake.h"
#include "devices/creality/ws_frames.h"

namespace tavlo {

using Tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kKeptReadBuffer = 64 * 1024;  // a larger read buffer is given back after its message
constexpr size_t kReadChunk = 16 * 1024;       // room made for each read
constexpr size_t kMaxHandshakeAnswer = 16 * 1024;
constexpr std::chrono::milliseconds kPollGrid{100};
// After answering the printer's Close, how long it may take to end the connection itself.
constexpr std::chrono::milliseconds kCloseWait{2'000};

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
      if (state_ == State::kWriting) return fail("yazıcıya yazılamadı: zaman aşımı", kCrealityWriteInFlight);
      state_ = State::kAbandoned;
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
  uint8_t Opcode = kWsText;
};

// Masking keys for the frames a client writes, from a source the printer cannot predict.
class MaskSource {
 public:
  void Next(uint8_t mask[4]) {
    if (used_ + 4 > pool_.size()) refill();
    std::memcpy(mask, pool_.data() + used_, 4);
    used_ += 4;
  }

 private:
  void refill() {
    if (RAND_bytes(pool_.data(), int(pool_.size())) != 1) {
      std::random_device rd;
      for (auto& b : pool_) b = static_cast<uint8_t>(rd());
    }
    used_ = 0;
  }
  std::array<uint8_t, 256> pool_{};
  size_t used_ = 256;
};

// Received bytes not taken yet: [Begin, End) of Data.
struct ReadBuffer {
  std::vector<char> Data;
  size_t Begin = 0, End = 0;

  std::string_view View() const { return {Data.data() + Begin, End - Begin}; }
  // Makes room for `need` bytes from Begin (and at least one chunk to read into).
  void Reserve(size_t need) {
    if (Begin == End) Begin = End = 0;
    const size_t want = std::max(need, End - Begin + kReadChunk);
    if (Data.size() - Begin < want && Begin > 0) {
      std::memmove(Data.data(), Data.data() + Begin, End - Begin);
      End -= Begin;
      Begin = 0;
    }
    if (Data.size() < want) Data.resize(want);
  }
  // After a large message, the memory goes back.
  void ShrinkIfIdle() {
    if (Begin != End) return;
    Begin = End = 0;
    if (Data.size() > kKeptReadBuffer) {
      Data.resize(kReadChunk);
      Data.shrink_to_fit();
    }
  }
};

// One connection attempt and, once the handshake succeeded, the open session. Only touched on the
// link's strand.
struct Session {
  explicit Session(const Strand& strand) : Sock(strand), Resolver(strand), Watchdog(strand), PollTimer(strand) {}

  Tcp::socket Sock;
  Tcp::resolver Resolver;
  asio::steady_timer Watchdog;  // closes the connection once `Deadline` passed
  asio::steady_timer PollTimer;
  std::chrono::steady_clock::time_point Deadline;
  // The poll wait in progress: when it began, its period, when it ends.
  bool PollWaiting = false;
  std::chrono::steady_clock::time_point PollStart, PollDue;
  std::chrono::nanoseconds PollPeriod{0};
  const char* Stage = "handshake";
  bool TimedOut = false;
  bool Open = false;
  bool Closed = false;
  bool CloseReceived = false;  // the printer began the closing handshake
  std::deque<Outgoing> Queue;
  std::optional<Outgoing> Inflight;
  std::string Frame;  // the bytes of the frame being written
  MaskSource Masks;
};

// Closes at once, without the closing handshake: every pending operation of the session fails.
void closeSession(Session& s, const char* why) {
  if (s.Closed) return;
  s.Closed = true;
  error_code ignored;
  s.Resolver.cancel();
  s.Sock.close(ignored);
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
    uint8_t mask[4];
    s->Masks.Next(mask);
    s->Frame.clear();
    appendWsClientFrame(s->Frame, s->Inflight->Opcode, s->Inflight->Text, mask);
    asio::async_write(s->Sock, asio::buffer(s->Frame), [s](error_code ec, size_t) {
      if (s->Inflight->Done) s->Inflight->Done->Finish(ec ? "yazıcıya yazılamadı: " + ec.message() : "");
      s->Inflight.reset();
      pump(s);
    });
  }
}

// The printer sent a Close: the answer is a Close with its status code, and after it nothing more
// (what still waits is dropped), then the printer ends the connection.
void answerClose(const std::shared_ptr<Session>& s, std::string_view payload) {
  std::string code;
  if (payload.size() >= 2) {
    const unsigned c = (unsigned(uint8_t(payload[0])) << 8) | uint8_t(payload[1]);
    // Codes that must never be sent in a frame are not echoed.
    if (c != 1005 && c != 1006 && c != 1015) code.assign(payload.substr(0, 2));
  }
  for (Outgoing& o : s->Queue) {
    if (o.Done) o.Done->Finish(kNotConnected);
  }
  s->Queue.clear();
  s->Queue.push_back({std::move(code), nullptr, kWsClose});
  s->Open = false;  // no message after the Close
  pump(s);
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
    auto [cec, ep] = co_await asio::async_connect(s->Sock, endpoints, kAwaitTuple);
    if (cec) co_return failure(*s, cec);
    error_code ignored;
    s->Sock.set_option(Tcp::no_delay(true), ignored);

    // The opening handshake.
    ReadBuffer in;
    std::string key(16, '\0');
    s->Masks.Next(reinterpret_cast<uint8_t*>(key.data()));
    s->Masks.Next(reinterpret_cast<uint8_t*>(key.data()) + 4);
    s->Masks.Next(reinterpret_cast<uint8_t*>(key.data()) + 8);
    s->Masks.Next(reinterpret_cast<uint8_t*>(key.data()) + 12);
    key = wsBase64(key);
    const std::string hostHeader =
        (literal && addr.is_v6() ? "[" + self->host_ + "]" : self->host_) + ":" + std::to_string(port);
    const std::string request = wsHandshakeRequest(hostHeader, key);
    auto [wec, wn] = co_await asio::async_write(s->Sock, asio::buffer(request), kAwaitTuple);
    if (wec) co_return failure(*s, wec);
    size_t headEnd = std::string_view::npos;
    while (headEnd == std::string_view::npos) {
      if (size_t at = in.View().find("\r\n\r\n"); at != std::string_view::npos) {
        headEnd = at + 4;
        break;
      }
      if (in.End - in.Begin >= kMaxHandshakeAnswer) co_return failure(*s, "handshake answer too long");
      in.Reserve(0);
      auto [rec, n] =
          co_await s->Sock.async_read_some(asio::buffer(in.Data.data() + in.End, in.Data.size() - in.End), kAwaitTuple);
      if (rec) co_return failure(*s, rec);
      in.End += n;
    }
    if (auto refused = wsHandshakeRefusal(in.View().substr(0, headEnd), key)) co_return failure(*s, *refused);
    if (s->Closed) co_return failure(*s, error_code{});
    in.Begin += headEnd;  // what follows the answer is the first frame

    s->Open = true;
    reached = true;
    s->Stage = "read";
    s->Deadline = std::chrono::steady_clock::now() + self->opt_.ReadTimeout;
    if (auto owner = self->owner_.lock()) owner->OnLinkOpen();
    ++self->tasks_;
    asio::co_spawn(self->strand_, poll(self, s), [self](std::exception_ptr) { --self->tasks_; });

    // Frames. A message in one frame (what printers send) is handed on from the read buffer
    // itself; a fragmented one is put together in `message`.
    std::string message;
    bool inMessage = false, messageText = false;
    for (;;) {
      WsFrameHeader f;
      const char* bad = nullptr;
      size_t need = 0;
      switch (parseWsFrameHeader(in.View(), f, &bad)) {
        case WsParse::kBad: co_return failure(*s, bad);
        case WsParse::kNeedMore: need = 14; break;
        case WsParse::kOk: {
          if (f.Opcode < kWsClose && (inMessage ? message.size() : 0) + f.Length > self->opt_.MessageLimit) {
            co_return failure(*s, "message too big");
          }
          const size_t total = f.HeaderSize + size_t(f.Length);
          if (in.End - in.Begin < total) {
            need = total;
            break;
          }
          const std::string_view payload(in.Data.data() + in.Begin + f.HeaderSize, size_t(f.Length));
          in.Begin += total;
          switch (f.Opcode) {
            case kWsClose:
              if (!s->CloseReceived) {
                s->CloseReceived = true;
                answerClose(s, payload);
                s->Deadline = std::chrono::steady_clock::now() + kCloseWait;
                watch(s);
              }
              break;
            case kWsPing: enqueue(s, {std::string(payload), nullptr, kWsPong}, self->opt_.QueueLimit); break;
            case kWsPong: break;
            case kWsContinuation:
              if (s->CloseReceived) break;
              if (!inMessage) co_return failure(*s, "continuation without a message");
              message.append(payload);
              if (f.Fin) {
                inMessage = false;
                if (!delivered(self, *s, messageText, message)) co_return failure(*s, error_code{});
                message.clear();
                if (message.capacity() > kKeptReadBuffer) message.shrink_to_fit();
              }
              break;
            default:  // text or binary
              if (s->CloseReceived) break;  // nothing is read after the printer's Close
              if (inMessage) co_return failure(*s, "new message inside a fragmented one");
              if (f.Fin) {
                if (!delivered(self, *s, f.Opcode == kWsText, payload)) co_return failure(*s, error_code{});
              } else {
                inMessage = true;
                messageText = f.Opcode == kWsText;
                message.assign(payload);
              }
          }
          if (s->Closed) co_return failure(*s, error_code{});
          continue;
        }
      }
      in.ShrinkIfIdle();
      in.Reserve(need);
      auto [rec, n] =
          co_await s->Sock.async_read_some(asio::buffer(in.Data.data() + in.End, in.Data.size() - in.End), kAwaitTuple);
      if (rec) co_return failure(*s, rec);
      in.End += n;
    }
  }

  // One whole message of the printer: a text goes to the owner (binary messages are dropped). The
  // session's silence is counted from here. False when the owner is gone.
  static bool delivered(const std::shared_ptr<Link>& self, Session& s, bool text, std::string_view bytes) {
    s.Deadline = std::chrono::steady_clock::now() + self->opt_.ReadTimeout;
    if (!text || self->stopped_) return true;
    auto owner = self->owner_.lock();
    if (!owner) return false;
    owner->OnLinkText(bytes);
    // A message that showed the printer printing ends an idle poll wait early: the wait is
    // measured again with the period for the state as it is now.
    if (s.PollWaiting && !s.Closed) {
      const std::chrono::nanoseconds period = owner->PollPeriod();
      if (period < s.PollPeriod) {
        s.PollPeriod = period;
        const auto due = pollWake(s.PollStart, period);
        if (due < s.PollDue) {
          s.PollDue = due;
          s.PollTimer.cancel();
        }
      }
    }
    return true;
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
      // The period is the one for the state as it is when the wait begins; a message may end the
      // wait earlier (delivered).
      s->PollStart = std::chrono::steady_clock::now();
      s->PollPeriod = period;
      s->PollDue = pollWake(s->PollStart, period);
      s->PollWaiting = true;
      while (!s->Closed && !self->stopped_ && std::chrono::steady_clock::now() < s->PollDue) {
        s->PollTimer.expires_at(s->PollDue);
        co_await s->PollTimer.async_wait(kAwaitTuple);
      }
      s->PollWaiting = false;
    }
  }

  // Ends the session and tells why.
  static std::string failure(Session& s, std::string why) {
    if (s.CloseReceived) why = "closed by the printer";
    else if (s.TimedOut) why = std::string(s.Stage) == "handshake" ? "handshake timed out" : "read timed out";
    closeSession(s, kNotConnected);
    return why;
  }
  static std::string failure(Session& s, const error_code& ec) {
    std::string why;
    if (s.CloseReceived) {
      why = "closed by the printer";
    } else if (s.TimedOut) {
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
