#include "devices/bambu/mqtt_session.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/session_sockets.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// Packets still read from a socket that broke, before the connection is ended.
constexpr int kDrainPackets = 64;
// The farewell: this many short waits for the DISCONNECT to be written.
constexpr int kFarewellRounds = 4;
constexpr std::chrono::milliseconds kFarewellWait{20};

std::once_flag g_libInit;

std::string errorText(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

}  // namespace

// The session's waits: the socket (readable, writable), the next tick and kicks. Handlers of
// waits may run after the session has ended (cancelled), so they hold this, never the session.
struct MqttSession::Waits {
  explicit Waits(const asio::io_context::executor_type& ex) : Wake(ex), Tick(ex) {}
  int Fd = -1;  // our copy of the client's socket, watched in the session thread's socket set
  asio::steady_timer Wake;  // never expires: ended by whatever needs the session
  asio::steady_timer Tick;
  bool Readable = false, Writable = false, TickDue = false, Kicked = false;
  bool TickArmed = false, WantWrite = false;  // WantWrite: Fd is watched for writing too
  // The socket reported an error or a hang-up. It stays ready for as long as it is watched, and
  // libmosquitto does not always notice (a connect still pending reads and writes as success),
  // so the session ends the connection itself.
  bool Broken = false;
  int Error = 0;  // the socket's pending error when it broke (SO_ERROR)
  Steady::time_point TickAt;
  uint64_t TickGen = 0;  // which tick the armed wait is for

  bool Ready() const { return Readable || Writable || TickDue || Kicked; }
  void Close() {
    if (Fd != -1) {
      SessionSockets::Instance().Remove(Fd);
      SessionSockets::CloseSocket(Fd);
      Fd = -1;
    }
    Readable = Writable = WantWrite = Broken = false;
    Error = 0;
  }
};

struct MqttSession::Pending {
  std::unordered_map<int, size_t> Bytes;  // QoS 0 publishes by message id
  bool InPublish = false;
  int WrittenAtOnce = -1;
};

MqttSession::MqttSession(asio::io_context::executor_type exec, MqttSessionOptions opt, Handler& handler)
    : exec_(std::move(exec)),
      opt_(std::move(opt)),
      handler_(handler),
      w_(std::make_shared<Waits>(exec_)),
      backoff_(opt_.ReconnectMin),
      pending_(std::make_unique<Pending>()) {
  std::call_once(g_libInit, [] { mosquitto_lib_init(); });
}

MqttSession::~MqttSession() {
  w_->Close();
  if (m_) mosquitto_destroy(m_);
}

void MqttSession::Stop() {
  stopping_ = true;
  kick();
}

void MqttSession::kick() {
  w_->Kicked = true;
  w_->Wake.cancel();
}

asio::awaitable<void> MqttSession::Run() {
  while (!stopping_) {
    co_await attempt();
    if (stopping_) co_return;
    std::chrono::milliseconds wait = opt_.FirstRetry;
    if (everUp_) {
      wait = backoff_;
      backoff_ = std::min(backoff_ * 2, opt_.ReconnectMax);
    }
    if (!co_await pause(wait)) co_return;
  }
}

mosquitto* MqttSession::newClient() {
  mosquitto* m = mosquitto_new(opt_.ClientID.c_str(), true, this);
  if (!m) return nullptr;
  mosquitto_username_pw_set(m, opt_.User.c_str(), opt_.Password.c_str());
  if (opt_.Tls) {
    // Printers present self-signed certificates: TLS without any certificate or host check.
    mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, opt_.Tls);
    mosquitto_tls_opts_set(m, SSL_VERIFY_NONE, nullptr, nullptr);
    mosquitto_tls_insecure_set(m, true);
  }
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(m, [](mosquitto*, void* p, int rc) { static_cast<MqttSession*>(p)->onConnect(rc); });
  mosquitto_disconnect_callback_set(m, [](mosquitto*, void* p, int) { static_cast<MqttSession*>(p)->onDisconnect(); });
  mosquitto_publish_callback_set(m, [](mosquitto*, void* p, int mid) { static_cast<MqttSession*>(p)->onPublish(mid); });
  mosquitto_message_callback_set(
      m, [](mosquitto*, void* p, const mosquitto_message* msg) { static_cast<MqttSession*>(p)->onMessage(msg); });
  return m;
}

// One connection attempt, from the client's making to its end.
asio::awaitable<void> MqttSession::attempt() {
  m_ = newClient();
  if (!m_) co_return;
  conn_++;
  pingSent_ = {};
  up_ = wasUp_ = false;
  refused_ = 0;
  lostBecause_.clear();
  const auto deadline = Steady::now() + opt_.ConnectTimeout;
  int rc = mosquitto_connect_async(m_, opt_.Host.c_str(), opt_.Port, int(opt_.KeepAlive.count()));
  if (rc == MOSQ_ERR_SUCCESS) {
    co_await drive(deadline);
  } else {
    lostBecause_ = errorText(rc);
  }
  if (stopping_ && up_) co_await farewell();
  if (!stopping_) reportLoss();
  w_->Close();
  mosquitto_destroy(m_);
  m_ = nullptr;
  pending_->Bytes.clear();
  unsent_ = 0;
  if (up_) {
    up_ = false;
    handler_.OnDisconnected();
  }
}

// Waits for the socket or the next tick and serves what is due, until the connection ends.
asio::awaitable<void> MqttSession::drive(Steady::time_point deadline) {
  while (!stopping_ && follow()) {
    armTick(Steady::now() + tick());
    armWrite(mosquitto_want_write(m_));
    co_await sleep();
    w_->Kicked = w_->TickDue = false;
    if (serve(deadline) == Step::kEnd) co_return;
  }
}

// Publishes and Stop end a wait at once: once connected the session can wait longer, but never
// past the moment an unanswered ping is due.
std::chrono::milliseconds MqttSession::tick() const {
  auto t = up_ ? opt_.ConnectedTick : opt_.LoopTick;
  if (pingSent_ != Steady::time_point{}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pingSent_ + opt_.PingTimeout - Steady::now());
    t = std::clamp(left, std::chrono::milliseconds(1), t);
  }
  return t;
}

MqttSession::Step MqttSession::serve(Steady::time_point deadline) {
  if (w_->Broken) return drain();
  int rc = read();
  const bool writable = std::exchange(w_->Writable, false);
  if (rc == MOSQ_ERR_SUCCESS) rc = write(writable);
  if (rc == MOSQ_ERR_SUCCESS) rc = misc();
  if (up_) {
    wasUp_ = everUp_ = true;
    lossTold_ = false;
    backoff_ = opt_.ReconnectMin;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    lostBecause_ = errorText(rc);
    return Step::kEnd;
  }
  if (pingOverdue()) {
    // A printer that lost power closes nothing: without this it would look online (and
    // printing) for a whole keep-alive period more.
    MqttLoss loss;
    loss.What = MqttLoss::kPingUnanswered;
    handler_.OnLoss(loss);
    lossTold_ = true;
    return Step::kEnd;
  }
  if (!up_ && !wasUp_ && Steady::now() > deadline) {
    lostBecause_ = "zaman aşımı";
    return Step::kEnd;
  }
  if (wasUp_ && !up_) {
    lostBecause_ = "bağlantı kapandı";
    return Step::kEnd;
  }
  return Step::kGoOn;
}

// What the peer sent before it went is still read (a last report, a refusal), then the
// connection ends.
MqttSession::Step MqttSession::drain() {
  listenForPings(pingSent_ != Steady::time_point{});
  int rc = MOSQ_ERR_SUCCESS;
  for (int i = 0; i < kDrainPackets && rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_) != -1; ++i) {
    rc = mosquitto_loop_read(m_, 1);
  }
  lostBecause_ = w_->Error != 0 ? std::strerror(w_->Error) : wasUp_ ? "bağlantı kapandı" : "bağlantı kurulamadı";
  return Step::kEnd;
}

// One packet per call: the rest of what TLS has read ahead is not the socket's to report (what
// is still in the socket is: a wait re-armed sees it).
int MqttSession::read() {
  if (!w_->Readable) return MOSQ_ERR_SUCCESS;
  w_->Readable = false;
  listenForPings(pingSent_ != Steady::time_point{});
  int rc = mosquitto_loop_read(m_, 1);
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_) != -1) {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m_));
    if (ssl && SSL_has_pending(ssl)) w_->Readable = true;
  }
  return rc;
}

int MqttSession::write(bool writable) {
  if (mosquitto_socket(m_) == -1 || !(writable || mosquitto_want_write(m_))) return MOSQ_ERR_SUCCESS;
  return mosquitto_loop_write(m_, 1);
}

// libmosquitto sends its pings here.
int MqttSession::misc() {
  listenForPings(true);
  int rc = mosquitto_loop_misc(m_);
  listenForPings(pingSent_ != Steady::time_point{});
  return rc;
}

bool MqttSession::pingOverdue() const {
  return up_ && pingSent_ != Steady::time_point{} && Steady::now() - pingSent_ >= opt_.PingTimeout;
}

// A short farewell: DISCONNECT written (at once, unless the socket is full), then the socket
// closes.
asio::awaitable<void> MqttSession::farewell() {
  mosquitto_disconnect(m_);
  for (int i = 0; i < kFarewellRounds && follow() && mosquitto_want_write(m_); ++i) {
    armTick(Steady::now() + kFarewellWait);
    armWrite(true);
    w_->Kicked = w_->Readable = false;
    co_await sleep();
    w_->TickDue = false;
    if (std::exchange(w_->Writable, false)) mosquitto_loop_write(m_, 1);
  }
}

void MqttSession::reportLoss() {
  if (lossTold_) return;
  MqttLoss loss;
  if (refused_ != 0) {
    loss.What = MqttLoss::kRefused;
    loss.Refusal = refused_;
  } else {
    loss.What = wasUp_ ? MqttLoss::kLost : MqttLoss::kUnreachable;
    loss.Reason = lostBecause_.empty() ? "bilinmeyen hata" : lostBecause_;
  }
  lossTold_ = true;
  handler_.OnLoss(loss);
}

// Sleeps until an armed wait ends or a kick comes. Everything runs on the session thread, so
// nothing can end between the check and the wait.
asio::awaitable<void> MqttSession::sleep() {
  if (w_->Ready()) co_return;
  w_->Wake.expires_at(Steady::time_point::max());
  co_await w_->Wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> MqttSession::pause(std::chrono::milliseconds d) {
  w_->Kicked = w_->TickDue = false;
  w_->TickArmed = false;
  ++w_->TickGen;
  armTick(Steady::now() + d);
  while (!w_->TickDue && !stopping_) {
    w_->Kicked = false;
    co_await sleep();
  }
  w_->TickDue = false;
  co_return !stopping_;
}

// The tick is moved only to an earlier time: a steady stream of reports costs no timer work.
void MqttSession::armTick(Steady::time_point at) {
  if (w_->TickArmed && w_->TickAt <= at) return;
  w_->TickArmed = true;
  w_->TickAt = at;
  w_->Tick.expires_at(at);
  w_->Tick.async_wait([w = w_, g = ++w_->TickGen](const boost::system::error_code& ec) {
    if (g != w->TickGen) return;
    w->TickArmed = false;
    if (ec) return;
    w->TickDue = true;
    w->Wake.cancel();
  });
}

// The socket stays watched for reading; for writing only while the client has something to
// write (it is ready for that nearly always).
void MqttSession::armWrite(bool wantWrite) {
  if (w_->Fd == -1 || w_->WantWrite == wantWrite) return;
  w_->WantWrite = wantWrite;
  SessionSockets::Instance().Modify(w_->Fd, SessionSockets::kReadable | (wantWrite ? SessionSockets::kWritable : 0u));
}

// Waits on a copy of the client's socket: when the client closes its own, this one is still
// ours until closed here, so no other socket that gets the number can be mistaken for it.
bool MqttSession::follow() {
  int fd = mosquitto_socket(m_);
  if (fd == -1) {
    w_->Close();
    return false;
  }
  if (w_->Fd != -1) return true;
  int copy = SessionSockets::CopySocket(fd);
  if (copy == -1) return false;
  w_->Close();
  using S = SessionSockets;
  // Errors and hang-ups make the socket both: whichever the client waits for finds them.
  int err = S::Instance().Add(copy, S::kReadable, [w = w_](uint32_t ev) {
    const bool broken = (ev & (S::kError | S::kHangUp)) != 0;
    if (broken || (ev & S::kReadable)) w->Readable = true;
    if (ev & S::kWritable) w->Writable = true;
    if (broken && !w->Broken) {
      w->Broken = true;
      w->Error = S::PendingError(w->Fd);
      // Told once: the socket leaves the set (errors and hang-ups cannot be unwatched), or it
      // would be told again every round until the session closes it.
      S::Instance().Remove(w->Fd);
    }
    w->Wake.cancel();
  });
  if (err != 0) {
    SessionSockets::CloseSocket(copy);
    return false;
  }
  w_->Fd = copy;
  return true;
}

// libmosquitto tells of its pings only in its debug log, and formats a line for every packet
// while anyone listens: the log is listened to only where a ping can be sent or answered.
void MqttSession::listenForPings(bool on) {
  using LogFn = void (*)(mosquitto*, void*, int, const char*);
  LogFn log = [](mosquitto*, void* self, int level, const char* line) {
    if (level == MOSQ_LOG_DEBUG && line) static_cast<MqttSession*>(self)->onLog(line);
  };
  mosquitto_log_callback_set(m_, on ? log : nullptr);
}

void MqttSession::onLog(const char* line) {
  if (std::strstr(line, " sending PINGREQ")) {
    if (pingSent_ == Steady::time_point{}) pingSent_ = Steady::now();
  } else if (std::strstr(line, " received PINGRESP")) {
    pingSent_ = {};
  }
}

void MqttSession::onConnect(int rc) {
  if (rc != 0) {
    refused_ = rc;
    return;
  }
  up_ = true;
  handler_.OnConnected();
}

void MqttSession::onDisconnect() {
  if (!up_) return;
  up_ = false;
  handler_.OnDisconnected();
}

void MqttSession::onPublish(int mid) {
  if (auto it = pending_->Bytes.find(mid); it != pending_->Bytes.end()) {
    unsent_ -= std::min(unsent_, it->second);
    pending_->Bytes.erase(it);
  } else if (pending_->InPublish) {
    pending_->WrittenAtOnce = mid;  // written inside mosquitto_publish, before its mid was known
  }
  handler_.OnPublished(conn_, mid);
}

void MqttSession::onMessage(const mosquitto_message* msg) {
  if (!msg || msg->payloadlen < 0 || size_t(msg->payloadlen) > opt_.MessageLimit || !msg->topic) return;
  handler_.OnMessage(msg->topic, std::string_view(static_cast<const char*>(msg->payload), size_t(msg->payloadlen)),
                     msg->qos);
}

MqttSession::Published MqttSession::Publish(const std::string& topic, std::string_view payload, int qos) {
  Published out;
  if (!m_) return out;
  pending_->InPublish = true;
  pending_->WrittenAtOnce = -1;
  out.Rc = mosquitto_publish(m_, &out.Mid, topic.c_str(), int(payload.size()), payload.data(), qos, false);
  pending_->InPublish = false;
  out.Conn = conn_;
  if (out.Rc == MOSQ_ERR_SUCCESS && qos == 0 && pending_->WrittenAtOnce != out.Mid) {
    pending_->Bytes[out.Mid] = payload.size();
    unsent_ += payload.size();
  }
  // Whatever could not be written at once goes out when the session next looks at its client.
  kick();
  return out;
}

int MqttSession::Subscribe(const std::string& topic, int qos) {
  if (!m_) return kNoClient;
  int rc = mosquitto_subscribe(m_, nullptr, topic.c_str(), qos);
  kick();
  return rc;
}

}  // namespace tavlo
