#include "devices/bambu/bambu_monitor.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "base/session_sockets.h"
#include "base/session_wake.h"
#include "base/text.h"
#include "devices/report_merge.h"
#include "devices/slots.h"

namespace tavlo {
namespace {

constexpr const char* kPushall = R"({"pushing":{"sequence_id":"0","command":"pushall"}})";
// Warnings or spool changes one report may raise: four AMS units and the external spool make 17
// slots, and a printer shows a handful of warnings at once.
constexpr int kMaxEventsPerReport = 32;
// Packets still read from a socket that broke, before the connection is ended.
constexpr int kDrainPackets = 64;

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A report number fit for a record: unreadable or non-finite values read as 0.
double finite(const Record& obj, std::string_view key) {
  double v = getNum(obj, key);
  return std::isfinite(v) ? v : 0.0;
}

int64_t whole(double v) {
  if (!std::isfinite(v)) return 0;
  v = std::trunc(v);
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

bool underWay(const std::string& word) { return word == "RUNNING" || word == "PAUSE" || word == "PREPARE"; }

// What names one run of a job: the task id; else the printer's job id; else the job name with
// the moment the printer began its G-code (so that two runs of one file differ and the same run
// seen again matches); else the job name alone.
std::string jobReference(const Record& state, const std::string& name) {
  for (const char* id : {"task_id", "job_id"}) {
    std::string v = getString(state, id);
    if (!v.empty() && v != "0") return v;
  }
  const double started = getNum(state, "gcode_start_time");
  if (std::isfinite(started) && started >= 1) return name + "|" + std::to_string(whole(started));
  return name;
}

std::string jobStatus(const std::string& word) {
  if (word == "RUNNING") return "printing";
  if (word == "PAUSE") return "paused";
  if (word == "FINISH") return "finished";
  if (word == "FAILED") return "failed";
  return "idle";
}

// The job's filament mapping: "mapping" when it is a non-empty list, else "ams_mapping".
std::vector<long long> filamentMapping(const Record& state) {
  const Record* m = member(state, "mapping");
  if (!m || !m->is_array() || m->empty()) m = member(state, "ams_mapping");
  std::vector<long long> out;
  if (!m || !m->is_array()) return out;
  out.reserve(m->size());
  for (const Record& e : *m) {
    double v = num(e).first;
    out.push_back(std::isfinite(v) ? whole(v) : -1);
  }
  return out;
}

std::once_flag g_libInit;

// One TLS context for every printer: no certificate checks (printers present self-signed
// certificates) and no CA store to load, which would cost every connection attempt.
SSL_CTX* printerTls() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      // An idle connection gives its read and write buffers back (about 34 KB each), and a
      // report is read from the socket in one call, not record header and body apart.
      SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
      SSL_CTX_set_read_ahead(c, 1);
    }
    return c;
  }();
  return ctx;
}

std::optional<SliceInfo> defaultFetch(const PrinterInfo& p, const std::string& name, const std::string& file,
                                      const FtpsOptions& ftps) {
  std::optional<SliceInfo> out;
  if (auto data = downloadJob3MF(p.IP, p.AccessCode, name, file, ftps)) out = parseSliceInfo(*data, plateIndex(file));
  if (!out) out = downloadJobGcodeStats(p.IP, p.AccessCode, file, ftps);
  return out;
}

}  // namespace

BambuMonitor::BambuMonitor(PrinterInfo p, EventSink* hub, BambuOptions opt)
    : opt_(std::move(opt)),
      hub_(hub),
      p_(std::move(p)),
      exec_(Runtime::Instance().SessionIo().get_executor()),
      camera_(opt_.Camera) {}

BambuMonitor::~BambuMonitor() { Stop(); }

std::shared_ptr<Monitor> newBambuMonitor(const PrinterInfo& p, EventSink* hub, BambuOptions opt) {
  return std::make_shared<BambuMonitor>(p, hub, std::move(opt));
}

PrinterInfo BambuMonitor::Printer() {
  MutexLock lk(mu_);
  return p_;
}

void BambuMonitor::SetPrinter(const PrinterInfo& p) {
  MutexLock lk(mu_);
  p_ = p;
}

// The camera calls read the printer and its report under mu_ and wait for pictures without it.
Result<std::string> BambuMonitor::Snapshot() {
  PrinterInfo p = Printer();
  return camera_.Snapshot(p.IP, p.AccessCode);
}

bool BambuMonitor::PreferVideo() {
  MutexLock lk(mu_);
  return BambuCamera::PreferVideo(bambuRtspURL(state_));
}

Result<std::string> BambuMonitor::VideoKeyframe() {
  std::string url;
  std::string code;
  {
    MutexLock lk(mu_);
    url = bambuRtspURL(state_);
    code = p_.AccessCode;
  }
  return camera_.VideoKeyframe(url, code);
}

bool BambuMonitor::ConnectedForTest() {
  MutexLock lk(mu_);
  return connected_;
}

Record BambuMonitor::StateForTest() {
  MutexLock lk(mu_);
  return state_;
}

std::string BambuMonitor::clientID() const {
  std::string tail = serial_.size() > 6 ? serial_.substr(serial_.size() - 6) : serial_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "tavlo-%s-%d", tail.c_str(), int(((ns % 100000) + 100000) % 100000));
  return buf;
}

// ---- Connection ---------------------------------------------------------------------------

void BambuMonitor::Start() {
  {
    MutexLock lk(mu_);
    if (started_) return;
    started_ = true;
    serial_ = p_.Serial;
  }
  {
    MutexLock lk(stopMu_);
    if (stopping_) return;
    running_ = true;
  }
  std::call_once(g_libInit, [] { mosquitto_lib_init(); });
  asio::co_spawn(exec_, session(), [this](const std::exception_ptr& e) {
    if (e) logf("Bambu oturumu beklenmedik biçimde bitti");
    MutexLock lk(stopMu_);
    running_ = false;
    stopCv_.SignalAll();
  });
}

void BambuMonitor::Stop() {
  {
    MutexLock lk(stopMu_);
    stopping_ = true;
  }
  analysisStop_.request_stop();
  // Ends the session's wait; it says goodbye to the broker when connected.
  onSessionThread([this] { kick(); });
  if (!exec_.running_in_this_thread()) {
    MutexLock lk(stopMu_);
    stopCv_.Wait(stopMu_, [this]() REQUIRES(stopMu_) { return !running_ && posted_ == 0; });
  }
  camera_.Stop();
}

void BambuMonitor::onSessionThread(std::function<void()> fn) {
  {
    MutexLock lk(stopMu_);
    posted_++;
  }
  postToSessionThread(exec_, [this, fn = std::move(fn)] {
    fn();
    // The last use of `this`: Stop waits for it.
    MutexLock lk(stopMu_);
    if (--posted_ == 0) stopCv_.SignalAll();
  });
}

bool BambuMonitor::stopping() {
  MutexLock lk(stopMu_);
  return stopping_;
}

// The session's waits: the socket (readable, writable), the next tick and kicks. Handlers of
// waits may run after the session has ended (cancelled), so they hold this, never the monitor.
struct BambuMonitor::Waits {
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
  std::chrono::steady_clock::time_point TickAt;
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

void BambuMonitor::kick() {
  if (!waits_) return;
  waits_->Kicked = true;
  waits_->Wake.cancel();
}

BambuMonitor::Published BambuMonitor::publish(const std::string& topic, std::string_view payload, int qos) {
  auto send = [this, topic, body = std::string(payload), qos] {
    Published out;
    if (!client_) return out;
    out.Rc = mosquitto_publish(client_, &out.Mid, topic.c_str(), int(body.size()), body.data(), qos, false);
    out.Conn = session_.load();
    // Whatever could not be written at once goes out when the session next looks at its client.
    kick();
    return out;
  };
  if (exec_.running_in_this_thread()) return send();
  auto done = std::make_shared<std::promise<Published>>();
  std::future<Published> result = done->get_future();
  onSessionThread([done, send] { done->set_value(send()); });
  // When the session thread is gone (the program is ending) nothing is sent.
  if (result.wait_for(opt_.CommandWait) != std::future_status::ready) return {};
  return result.get();
}

asio::awaitable<void> BambuMonitor::session() {
  const std::string id = clientID();
  bool everUp = false;
  auto backoff = opt_.ReconnectMin;
  bool lossLogged = false;  // the current outage was logged
  auto token = asio::as_tuple(asio::use_awaitable);
  auto w = std::make_shared<Waits>(exec_);
  waits_ = w.get();
  struct Forget {
    BambuMonitor* Self;
    ~Forget() { Self->waits_ = nullptr; }
  } forget{this};
  // Sleeps until an armed wait ends or a kick comes. Everything runs on the session thread, so
  // nothing can end between the check and the wait.
  auto sleep = [&]() -> asio::awaitable<void> {
    if (w->Ready()) co_return;
    w->Wake.expires_at(std::chrono::steady_clock::time_point::max());
    co_await w->Wake.async_wait(token);
  };
  // The tick is moved only to an earlier time: a steady stream of reports costs no timer work.
  auto armTick = [&](std::chrono::steady_clock::time_point at) {
    if (w->TickArmed && w->TickAt <= at) return;
    w->TickArmed = true;
    w->TickAt = at;
    w->Tick.expires_at(at);
    w->Tick.async_wait([w, g = ++w->TickGen](const boost::system::error_code& ec) {
      if (g != w->TickGen) return;
      w->TickArmed = false;
      if (ec) return;
      w->TickDue = true;
      w->Wake.cancel();
    });
  };
  // The socket stays watched for reading; for writing only while the client has something to
  // write (it is ready for that nearly always).
  auto arm = [&](bool wantWrite) {
    if (w->Fd == -1 || w->WantWrite == wantWrite) return;
    w->WantWrite = wantWrite;
    SessionSockets::Instance().Modify(w->Fd, SessionSockets::kReadable | (wantWrite ? SessionSockets::kWritable : 0u));
  };
  // libmosquitto tells of its pings only in its debug log, and formats a line for every packet
  // while anyone listens: the log is listened to only where a ping can be sent or answered.
  auto listenForPings = [](mosquitto* m, bool on) {
    using LogFn = void (*)(mosquitto*, void*, int, const char*);
    LogFn log = [](mosquitto*, void* self, int level, const char* line) {
      if (level == MOSQ_LOG_DEBUG && line) static_cast<BambuMonitor*>(self)->onLog(line);
    };
    mosquitto_log_callback_set(m, on ? log : nullptr);
  };
  // Waits on a copy of the client's socket: when the client closes its own, this one is still
  // ours until closed here, so no other socket that gets the number can be mistaken for it.
  auto follow = [&](mosquitto* m) {
    int fd = mosquitto_socket(m);
    if (fd == -1) {
      w->Close();
      return false;
    }
    if (w->Fd == -1) {
      int copy = SessionSockets::CopySocket(fd);
      if (copy == -1) return false;
      w->Close();
      // Errors and hang-ups make the socket both: whichever the client waits for finds them.
      using S = SessionSockets;
      int err = S::Instance().Add(copy, S::kReadable, [w](uint32_t ev) {
        const bool broken = (ev & (S::kError | S::kHangUp)) != 0;
        if (broken || (ev & S::kReadable)) w->Readable = true;
        if (ev & S::kWritable) w->Writable = true;
        if (broken && !w->Broken) {
          w->Broken = true;
          w->Error = S::PendingError(w->Fd);
          // Told once: the socket leaves the set (errors and hang-ups cannot be unwatched), or
          // it would be told again every round until the session closes it.
          S::Instance().Remove(w->Fd);
        }
        w->Wake.cancel();
      });
      if (err != 0) {
        SessionSockets::CloseSocket(copy);
        return false;
      }
      w->Fd = copy;
    }
    return true;
  };
  auto pause = [&](std::chrono::milliseconds d) -> asio::awaitable<bool> {
    w->Kicked = w->TickDue = false;
    w->TickArmed = false;
    ++w->TickGen;
    armTick(std::chrono::steady_clock::now() + d);
    while (!w->TickDue && !stopping()) {
      w->Kicked = false;
      co_await sleep();
    }
    w->TickDue = false;
    co_return !stopping();
  };
  for (;;) {
    PrinterInfo p = Printer();
    mosquitto* m = mosquitto_new(id.c_str(), true, this);
    if (!m) {
      if (!co_await pause(opt_.FirstRetry)) co_return;
      continue;
    }
    mosquitto_username_pw_set(m, "bblp", p.AccessCode.c_str());
    // The printer's certificate is self-signed: TLS without any certificate or host check.
    mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, printerTls());
    mosquitto_tls_opts_set(m, SSL_VERIFY_NONE, nullptr, nullptr);
    mosquitto_tls_insecure_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) { static_cast<BambuMonitor*>(self)->onConnect(rc); });
    mosquitto_disconnect_callback_set(
        m, [](mosquitto*, void* self, int rc) { static_cast<BambuMonitor*>(self)->onDisconnect(rc); });
    mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int mid) { static_cast<BambuMonitor*>(self)->onPublish(mid); });
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
      if (!msg || msg->payloadlen < 0) return;
      if (size_t(msg->payloadlen) > kBambuReportLimit) return;
      static_cast<BambuMonitor*>(self)->onMessage(
          std::string_view(static_cast<const char*>(msg->payload), size_t(msg->payloadlen)));
    });
    client_ = m;
    session_++;
    pingSent_ = 0;
    sessionUp_ = false;
    refused_ = 0;
    bool wasUp = false;
    std::string lostBecause;
    auto deadline = std::chrono::steady_clock::now() + opt_.ConnectTimeout;
    int rc = mosquitto_connect_async(m, p.IP.c_str(), opt_.Port, int(opt_.KeepAlive.count()));
    if (rc != MOSQ_ERR_SUCCESS) lostBecause = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (rc == MOSQ_ERR_SUCCESS) {
      for (;;) {
        if (stopping()) break;
        if (!follow(m)) break;
        // Publishes and Stop end a wait at once: once connected the session can wait longer.
        auto tick = sessionUp_ ? opt_.ConnectedTick : opt_.LoopTick;
        if (int64_t sent = pingSent_.load(); sent != 0) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::nanoseconds(sent) + opt_.PingTimeout - std::chrono::steady_clock::now().time_since_epoch());
          tick = std::clamp(left, std::chrono::milliseconds(1), tick);
        }
        armTick(std::chrono::steady_clock::now() + tick);
        arm(mosquitto_want_write(m));
        co_await sleep();
        w->Kicked = w->TickDue = false;
        rc = MOSQ_ERR_SUCCESS;
        if (w->Broken) {
          // What the peer sent before it went is still read (a last report, a refusal), then
          // the connection ends.
          listenForPings(m, pingSent_.load() != 0);
          for (int i = 0; i < kDrainPackets && rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m) != -1; ++i) {
            rc = mosquitto_loop_read(m, 1);
          }
          lostBecause = w->Error != 0 ? std::strerror(w->Error) : wasUp ? "bağlantı kapandı" : "bağlantı kurulamadı";
          break;
        }
        if (w->Readable) {
          w->Readable = false;
          listenForPings(m, pingSent_.load() != 0);
          rc = mosquitto_loop_read(m, 1);
          // One packet per call: the rest of what TLS has read ahead is not the socket's to
          // report. (What is still in the socket is: a wait re-armed sees it.)
          if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m) != -1) {
            auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m));
            if (ssl && SSL_has_pending(ssl)) w->Readable = true;
          }
        }
        const bool writable = std::exchange(w->Writable, false);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m) != -1 && (writable || mosquitto_want_write(m))) {
          rc = mosquitto_loop_write(m, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
          listenForPings(m, true);
          rc = mosquitto_loop_misc(m);
          listenForPings(m, pingSent_.load() != 0);
        }
        if (sessionUp_) {
          wasUp = true;
          everUp = true;
          lossLogged = false;
          backoff = opt_.ReconnectMin;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
          lostBecause = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
          break;
        }
        if (int64_t sent = pingSent_.load();
            sessionUp_ && sent != 0 &&
            std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(sent) >= opt_.PingTimeout) {
          // A printer that lost power closes nothing: without this it would look online (and
          // printing) for a whole keep-alive period more.
          logf("Bambu ping yanıtsız kaldı, bağlantı kesiliyor: %s", p.Name.c_str());
          lossLogged = true;
          break;
        }
        if (!sessionUp_ && !wasUp && std::chrono::steady_clock::now() > deadline) {
          lostBecause = "zaman aşımı";
          break;
        }
        if (wasUp && !sessionUp_) {
          lostBecause = "bağlantı kapandı";
          break;
        }
      }
    }
    const bool stop = stopping();
    if (stop && sessionUp_) {
      // A short farewell: DISCONNECT written (at once, unless the socket is full), then the
      // socket closes.
      mosquitto_disconnect(m);
      for (int i = 0; i < 4 && follow(m) && mosquitto_want_write(m); ++i) {
        armTick(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        arm(true);
        w->Kicked = w->Readable = false;
        co_await sleep();
        w->TickDue = false;
        if (std::exchange(w->Writable, false)) mosquitto_loop_write(m, 1);
      }
    }
    // Logged once per outage, however many attempts fail while the printer stays away.
    if (!stop && !lossLogged) {
      if (refused_ != 0) {
        logf("Bambu bağlantısı reddedildi: %s (%s)", p.Name.c_str(), mosquitto_connack_string(refused_));
      } else if (wasUp) {
        logf("Bambu bağlantısı koptu: %s (%s)", p.Name.c_str(), lostBecause.c_str());
      } else {
        logf("Bambu yazıcıya bağlanılamıyor: %s (%s)", p.Name.c_str(),
             lostBecause.empty() ? "bilinmeyen hata" : lostBecause.c_str());
      }
      lossLogged = true;
    }
    client_ = nullptr;
    w->Close();
    mosquitto_destroy(m);
    {
      MutexLock lk(mu_);
      connected_ = false;
    }
    sessionUp_ = false;
    if (stop) co_return;
    std::chrono::milliseconds wait = opt_.FirstRetry;
    if (everUp) {
      wait = backoff;
      backoff = std::min(backoff * 2, opt_.ReconnectMax);
    }
    if (!co_await pause(wait)) co_return;
  }
}

void BambuMonitor::onConnect(int rc) {
  if (rc != 0) {
    refused_ = rc;
    return;
  }
  std::string name;
  {
    MutexLock lk(mu_);
    connected_ = true;
    name = p_.Name;
  }
  sessionUp_ = true;
  logf("Bambu bağlandı: %s", name.c_str());
  std::string topic = "device/" + serial_ + "/report";
  if (client_) mosquitto_subscribe(client_, nullptr, topic.c_str(), 0);
  pushall(true);
}

void BambuMonitor::onDisconnect(int) {
  sessionUp_ = false;
  MutexLock lk(mu_);
  connected_ = false;
}

void BambuMonitor::onLog(const char* line) {
  if (std::strstr(line, " sending PINGREQ")) {
    int64_t t = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t none = 0;
    pingSent_.compare_exchange_strong(none, t == 0 ? 1 : t);
  } else if (std::strstr(line, " received PINGRESP")) {
    pingSent_ = 0;
  }
}

void BambuMonitor::onPublish(int mid) {
  // Called on the session thread for the connection the session runs, which is the current one.
  AckKey key{session_.load(), mid};
  MutexLock lk(ackMu_);
  auto it = acks_.find(key);
  if (it != acks_.end()) {
    it->second = true;
    ackCv_.SignalAll();
    return;
  }
  // An acknowledgement may overtake the publisher's bookkeeping; keep the last few.
  early_.push_back(key);
  if (early_.size() > 16) early_.pop_front();
}

bool BambuMonitor::pushall(bool force) {
  bool due;
  {
    MutexLock lk(mu_);
    auto t = now();
    due = force || t - lastPushall_ > opt_.PushallEvery;
    if (due) lastPushall_ = t;
  }
  if (!due) return false;
  std::string topic = "device/" + serial_ + "/request";
  if (publish(topic, kPushall, 0).Rc == MOSQ_ERR_SUCCESS) pushalls_++;
  return true;
}

Result<> BambuMonitor::Command(const std::string& action) {
  if (action != "pause" && action != "resume" && action != "stop") return fail("bilinmeyen komut: " + action);
  std::string name, serial;
  {
    MutexLock lk(mu_);
    if (!connected_) return fail("yazıcıya bağlı değil");
    name = p_.Name;
    serial = p_.Serial;
  }
  char payload[160];
  std::snprintf(payload, sizeof payload, R"({"print":{"sequence_id":"%d","command":"%s","param":""}})",
                int(unixSeconds(now()) % 100000), action.c_str());
  logf("Uzaktan komut: %s → %s", action.c_str(), name.c_str());
  std::string topic = "device/" + serial + "/request";
  Published sent = publish(topic, payload, 1);
  if (sent.Rc == kNoClient) return fail("yazıcıya bağlı değil");
  if (sent.Rc != MOSQ_ERR_SUCCESS) return fail(mosquitto_strerror(sent.Rc));
  AckKey key{sent.Conn, sent.Mid};
  MutexLock lk(ackMu_);
  if (auto it = std::find(early_.begin(), early_.end(), key); it != early_.end()) {
    early_.erase(it);
    return {};
  }
  acks_[key] = false;
  bool done = ackCv_.WaitFor(ackMu_, opt_.CommandWait, [&]() REQUIRES(ackMu_) { return acks_[key]; });
  acks_.erase(key);
  if (!done) return fail("yazıcı yanıt vermedi");
  return {};
}

// ---- Reports ------------------------------------------------------------------------------

namespace {

// The report members whose change the event checks look at, in the order of the list given to
// the merge.
constexpr uint32_t kAmsChanged = 1, kHmsChanged = 2, kJobChanged = 4 | 8 | 16 | 32, kStageChanged = 64;
constexpr uint32_t kAllChanged = kAmsChanged | kHmsChanged | kJobChanged | kStageChanged;

// The print stage the printer reports while it waits for filament after a run-out.
bool runOutStage(const Record* stg) {
  if (!stg) return false;
  auto [v, ok] = num(*stg);
  return ok && std::isfinite(v) && std::trunc(v) == 6;
}

}  // namespace

void BambuMonitor::onMessage(std::string_view payload) {
  if (payload.size() > kBambuReportLimit) return;
  process([this, payload](Record& state, uint32_t& changed) {
    mu_.AssertHeld();
    auto merge = [&](std::string_view report) REQUIRES(mu_) {
      return reportMerger().MergeMember(
          report, "print", state, {"ams", "hms", "gcode_state", "subtask_name", "task_id", "gcode_file", "stg_cur"},
          &changed, &cursor_);
    };
    if (merge(payload)) return true;
    // A task name in a legacy encoding must not cost the whole report (and with it a finish): the
    // bytes that are not UTF-8 read as U+FFFD.
    if (isValidUTF8(payload)) return false;
    return merge(replaceInvalidUTF8(payload));
  });
}

Event BambuMonitor::finishEventLocked(const std::string& key, const std::string& name, const std::string& jobRef) {
  Record job = jobLocked();
  Event e;
  e.Type = "print_finished";
  e.Body = finishBody(name, getNum(job, "usedGrams"));
  e.DedupKey = key + "|finish|" + jobRef;
  e.Job = std::move(job);
  return e;
}

void BambuMonitor::rememberJobLocked(const std::string& key, const std::string& identity, const std::string& jobRef,
                                     bool again) {
  if (!again && remembered_ == identity && rememberedRef_ == jobRef) return;
  Record r{{"identity", identity}, {"ref", jobRef}};
  if (slice_) r["slice"] = sliceInfoRecord(*slice_);
  opt_.Jobs->Put(key, r);
  remembered_ = identity;
  rememberedRef_ = jobRef;
}

void BambuMonitor::forgetJobLocked(const std::string& key) {
  opt_.Jobs->Clear(key);
  remembered_.clear();
  rememberedRef_.clear();
}

Record BambuMonitor::jobLocked() {
  JobRecord j;
  j.Name = getString(state_, "subtask_name");
  std::string word = upper(getString(state_, "gcode_state"));
  j.Status = jobStatus(word);
  j.Progress = finite(state_, "mc_percent");
  double total = slice_ ? slice_->TotalGrams : 0;
  j.TotalGrams = round2(total);
  j.UsedGrams = round2(word == "FINISH" ? total : total * j.Progress / 100);
  if (slice_) {
    auto mapping = filamentMapping(state_);
    for (const SliceFilament& f : slice_->Filaments) {
      JobFilament jf;
      jf.Index = f.Index;
      jf.Material = f.Material;
      jf.ColorHex = f.ColorHex;
      jf.Grams = f.Grams;
      jf.Meters = f.Meters;
      if (f.Index >= 1 && size_t(f.Index) <= mapping.size()) jf.Slot = trayIDFromMapping(mapping[size_t(f.Index) - 1]);
      j.Filaments.push_back(std::move(jf));
    }
  }
  j.RemainingMinutes = whole(getNum(state_, "mc_remaining_time"));
  return j.ToRecord();
}

Record BambuMonitor::liveJobLocked() {
  Record r = jobLocked();
  if (const Record* ams = member(state_, "ams")) r["ams"] = *ams;
  if (const Record* ext = member(state_, "vt_tray")) r["vt_tray"] = *ext;
  return r;
}

std::optional<Record> BambuMonitor::liveDueLocked(const std::string& word) {
  if (!hub_ || !hub_->RelayLive()) return std::nullopt;
  std::string sig = amsSignature(state_);
  const MonoTime t = monoNow();
  bool due = sig != slotSig_ || ((word == "RUNNING" || word == "PAUSE") && (!lastLive_ || t - *lastLive_ > opt_.LiveEvery));
  if (!due) return std::nullopt;
  slotSig_ = sig;
  lastLive_ = t;
  return liveJobLocked();
}

Record BambuMonitor::Summary() {
  MutexLock lk(mu_);
  PrinterSummary s;
  s.Name = p_.Name;
  s.Kind = "Bambu";
  s.IP = p_.IP;
  std::string word = upper(getString(state_, "gcode_state"));
  if (!connected_) s.Status = "offline";
  else if (word == "PREPARE") s.Status = "preparing";
  else s.Status = jobStatus(word);
  s.Progress = finite(state_, "mc_percent");
  s.File = getString(state_, "subtask_name");
  if (slice_) {
    s.Grams = round1(slice_->TotalGrams);
    for (const SliceFilament& f : slice_->Filaments) {
      s.Colors.push_back(f.ColorHex);
      s.Filaments.push_back({f.ColorHex, f.Material, round1(f.Grams)});
    }
  }
  if (s.Status == "printing" || s.Status == "paused") s.RemainingMinutes = whole(getNum(state_, "mc_remaining_time"));
  s.LastSeen = lastSeen_ == kZeroTime ? 0 : unixSeconds(lastSeen_);
  return s.ToRecord();
}

void BambuMonitor::handle(const Record& print) {
  process([this, &print](Record& state, uint32_t& changed) {
    mu_.AssertHeld();
    deepMerge(state, print);
    cursor_.Clear();
    changed = kAllChanged;
    return true;
  });
}

void BambuMonitor::process(const std::function<bool(Record& state, uint32_t& changed)>& merge) {
  std::vector<Event> queued;
  std::optional<Record> live;
  PrinterInfo p;
  std::optional<std::tuple<std::string, std::string, std::string>> analyse;
  {
    MutexLock lk(mu_);
    uint32_t changed = 0;
    if (!merge(state_, changed)) return;
    const bool wasBaselined = baselined_;
    baselined_ = true;
    lastSeen_ = now();
    bool quiet = false;
    // A report that changed nothing the checks below read finds nothing new: a printer repeats
    // its whole state every second or so. (A filament run-out is looked at every time.)
    if (wasBaselined && (changed & kAllChanged) == 0 && !runOutStage_ && !(hub_ && hub_->RelayLive())) {
      quiet = true;
    }
    if (!quiet) {
      p = p_;

      const std::string word = upper(getString(state_, "gcode_state"));
      const std::string name = getString(state_, "subtask_name");
      const std::string taskID = getString(state_, "task_id");
      const std::string file = getString(state_, "gcode_file");
      std::string jobRef = jobReference(state_, name);
      const std::string key = p.Key();
      const std::string identity = name.empty() && file.empty() ? "" : taskID + "|" + name + "|" + file;
      auto event = [&](std::string type, std::string body, std::string dedup) {
        Event e;
        e.Type = std::move(type);
        e.Body = std::move(body);
        e.DedupKey = std::move(dedup);
        return e;
      };

      // A new job: its filament use is read from the printer in the background.
      if (!identity.empty() && identity != jobKey_ &&
          (word == "RUNNING" || word == "PAUSE" || word == "PREPARE" || word == "FINISH")) {
        jobKey_ = identity;
        slice_.reset();
        analyse.emplace(name, file, identity);
      }

      // The first report after a start: a job this hub saw under way before it stopped may have
      // ended meanwhile; its end is reported now, once, as it would have been.
      if (prevGState_.empty() && (word == "FINISH" || word == "FAILED") && opt_.Jobs && !identity.empty()) {
        std::optional<Record> seen = opt_.Jobs->Get(key);
        if (seen && getString(*seen, "identity") == identity) {
          jobRef = getString(*seen, "ref");
          if (word == "FAILED") {
            queued.push_back(event("print_error", name, key + "|failed|" + jobRef));
            forgetJobLocked(key);
          } else if (std::optional<SliceInfo> known = sliceInfoFromRecord(seen->value("slice", Record()))) {
            slice_ = std::make_shared<const SliceInfo>(std::move(*known));
            analyse.reset();
            queued.push_back(finishEventLocked(key, name, jobRef));
            forgetJobLocked(key);
            // Its live record still shows it under way: the finished one goes out now.
            if (hub_) hub_->UpdateLiveJob(p.ID, p.Name, liveJobLocked());
          } else {
            // Its grams come with the analysis of its file, started above; it stays remembered
            // until it is reported.
            pendingFinish_ = std::make_pair(identity, jobRef);
          }
        }
      }

      if (!prevGState_.empty() && !word.empty() && word != prevGState_) {
        if (word == "FINISH" && (prevGState_ == "RUNNING" || prevGState_ == "PAUSE")) {
          queued.push_back(finishEventLocked(key, name, jobRef));
          // The finished job's last live record goes out now, before anything can change it.
          if (hub_) hub_->UpdateLiveJob(p.ID, p.Name, liveJobLocked());
        } else if (word == "FAILED") {
          queued.push_back(event("print_error", name, key + "|failed|" + jobRef));
        } else if (word == "PAUSE" && prevGState_ == "RUNNING") {
          char buf[32];
          std::snprintf(buf, sizeof buf, "|%lld", static_cast<long long>(unixSeconds(now()) / 300));
          queued.push_back(event("print_paused", name, key + "|pause|" + jobRef + buf));
        }
      }
      if (!word.empty()) prevGState_ = word;
      if (opt_.Jobs && !word.empty()) {
        if (underWay(word) && !identity.empty()) {
          rememberJobLocked(key, identity, jobRef);
        } else if (!remembered_.empty()) {
          forgetJobLocked(key);  // it ended, and this hub saw it end
        }
      }

      runOutStage_ = runOutStage(member(state_, "stg_cur"));
      if (runOutStage_ && (word == "RUNNING" || word == "PAUSE")) {
        queued.push_back(event("filament_out", name, key + "|runout|" + jobRef));
      }

      // Both checks below find nothing new in a list that did not change since they last ran.
      const Record* hms = (changed & kHmsChanged) ? member(state_, "hms") : nullptr;
      if (hms && hms->is_array()) {
        int raised = 0;
        for (const Record& el : *hms) {
          // A printer shows a handful of warnings at once: a report listing thousands raises a
          // bounded number now, and the rest when the list next changes.
          if (raised >= kMaxEventsPerReport) break;
          auto w = hmsWarning(el);
          if (!w) continue;
          if (!wasBaselined) {
            hmsSeen_.insert(w->Code);
            continue;
          }
          if ((w->Severity == 1 || w->Severity == 2) && !hmsSeen_.contains(w->Code) &&
              w->Code != "0500_0500_0001_0007") {
            hmsSeen_.insert(w->Code);
            ++raised;
            queued.push_back(event("hms", "HMS " + w->Code, key + "|hms|" + w->Code + "|" + jobRef));
          }
        }
      }

      const Record* ams = (changed & kAmsChanged) ? member(state_, "ams") : nullptr;
      if (ams && ams->is_object()) {
        auto slots = existSlots(*ams);
        if (!slots.empty() && prevSlots_) {
          auto tags = taggedSlots(*ams);
          int raised = 0;
          for (const auto& [slot, present] : slots) {
            if (raised >= kMaxEventsPerReport) break;
            auto before = prevSlots_->find(slot);
            auto tag = tags.find(slot);
            if (present && before != prevSlots_->end() && !before->second && (tag == tags.end() || !tag->second)) {
              char buf[32];
              std::snprintf(buf, sizeof buf, "|%lld", static_cast<long long>(unixSeconds(now()) / 60));
              Event e = event("spool_changed",
                              p.Name + " · " + slotLabel(slot, *ams) + ": hangi makarayı taktın? Uygulamada seç.",
                              key + "|slot|" + slot + buf);
              e.Slot = slot;
              queued.push_back(std::move(e));
              ++raised;
            }
          }
        }
        if (!slots.empty()) prevSlots_ = std::move(slots);
      }

      live = liveDueLocked(word);
    }
  }

  if (analyse) {
    auto& [name, file, identity] = *analyse;
    std::weak_ptr<BambuMonitor> weak = weak_from_this();
    SliceFetcher fetch = opt_.Fetch;
    if (!fetch) {
      FtpsOptions ftps = opt_.Ftps;
      fetch = [ftps](const PrinterInfo& pi, const std::string& n, const std::string& f) {
        return defaultFetch(pi, n, f, ftps);
      };
    }
    // Queued on the transfer pool and never waited for: the analysis may outlive the monitor and
    // then drops its result.
    offload(Runtime::Instance().TransferPool(), analysisStop_.get_token(),
            [weak, fetch, p, name, file, identity](const std::stop_token& stop) {
              std::optional<SliceInfo> got = fetch(p, name, file);
              if (!got) {
                logf("İş dosyası yerel ağdan okunamadı (%s): %s [%s]", p.Name.c_str(), name.c_str(),
                     std::string(baseName(file)).c_str());
              }
              if (stop.stop_requested()) return;
              if (auto self = weak.lock()) self->storeSlice(std::move(got), file, identity);
            });
  }

  if (live && hub_) hub_->UpdateLiveJob(p.ID, p.Name, std::move(*live));
  for (Event& e : queued) {
    e.PrinterID = p.ID;
    e.PrinterName = p.Name;
    if (hub_) hub_->Emit(std::move(e));
  }
  pushall(false);
}

void BambuMonitor::storeSlice(std::optional<SliceInfo> s, const std::string& file, const std::string& identity) {
  Record live;
  PrinterInfo p;
  std::shared_ptr<const SliceInfo> stored;
  std::optional<Event> finished;
  {
    MutexLock lk(mu_);
    if (identity != jobKey_) return;  // a newer job started meanwhile
    p = p_;
    if (s) slice_ = std::make_shared<const SliceInfo>(std::move(*s));
    if (pendingFinish_ && pendingFinish_->first == identity) {
      // A finish found at start, waiting for its grams (none when the file could not be read).
      finished = finishEventLocked(p.Key(), getString(state_, "subtask_name"), pendingFinish_->second);
      finished->PrinterID = p.ID;
      finished->PrinterName = p.Name;
      pendingFinish_.reset();
      if (opt_.Jobs) forgetJobLocked(p.Key());
    }
    if (!s) {
      if (finished && hub_) hub_->Emit(std::move(*finished));
      return;
    }
    stored = slice_;
    live = liveJobLocked();
    if (remembered_ == identity) rememberJobLocked(p.Key(), identity, rememberedRef_, /*again=*/true);
  }
  if (finished && hub_) hub_->Emit(std::move(*finished));
  std::string parts;
  for (const SliceFilament& f : stored->Filaments) {
    char grams[48];
    std::snprintf(grams, sizeof grams, " %.1f g", f.Grams);
    parts += (parts.empty() ? "" : ", ") + f.ColorHex + grams;
  }
  logf("İş (%s, %s): %.1f g — %s", p.Name.c_str(), std::string(baseName(file)).c_str(), stored->TotalGrams, parts.c_str());
  // Held across the call so that nothing reaches the hub once Stop has returned.
  MutexLock lk(stopMu_);
  if (hub_ && !stopping_) hub_->UpdateLiveJob(p.ID, p.Name, std::move(live));
}

}  // namespace tavlo
