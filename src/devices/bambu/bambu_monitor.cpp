#include "devices/bambu/bambu_monitor.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <tuple>

#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "devices/slots.h"

namespace tavlo {
namespace {

constexpr const char* kPushall = R"({"pushing":{"sequence_id":"0","command":"pushall"}})";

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

// Parses a report; nullopt for anything that is not a JSON object of sane depth.
std::optional<Record> decodeReport(const std::string& payload) {
  if (payload.size() > kBambuReportLimit) return std::nullopt;
  bool tooDeep = false;
  Record::parser_callback_t cb = [&tooDeep](int depth, Record::parse_event_t, Record&) {
    if (depth > kBambuMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  Record r = Record::parse(payload, cb, /*allow_exceptions=*/false);
  if (tooDeep || r.is_discarded() || !r.is_object()) return std::nullopt;
  return r;
}

std::once_flag g_libInit;

// One TLS context for every printer: no certificate checks (printers present self-signed
// certificates) and no CA store to load, which would cost every connection attempt.
SSL_CTX* printerTls() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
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
    : opt_(std::move(opt)), hub_(hub), p_(std::move(p)), camera_(opt_.Camera) {}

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
  }
  std::call_once(g_libInit, [] { mosquitto_lib_init(); });
  loop_ = std::thread([this] { runLoop(); });
}

void BambuMonitor::Stop() {
  {
    MutexLock lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.SignalAll();
  analysisStop_.request_stop();
  {
    // Wakes a loop that waits for the socket, and says goodbye to the broker when connected.
    MutexLock lk(netMu_);
    if (client_) mosquitto_disconnect(client_);
  }
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  camera_.Stop();
}

bool BambuMonitor::waitStop(std::chrono::milliseconds d) {
  MutexLock lk(stopMu_);
  return stopCv_.WaitFor(stopMu_, d, [this]() REQUIRES(stopMu_) { return stopping_; });
}

void BambuMonitor::runLoop() {
  const std::string id = clientID();
  bool everUp = false;
  auto backoff = opt_.ReconnectMin;
  bool refusedLogged = false;
  for (;;) {
    PrinterInfo p = Printer();
    mosquitto* m = mosquitto_new(id.c_str(), true, this);
    if (!m) {
      if (waitStop(opt_.FirstRetry)) return;
      continue;
    }
    mosquitto_threaded_set(m, true);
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
    // libmosquitto tells of its pings only in its debug log.
    mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* line) {
      if (level == MOSQ_LOG_DEBUG && line) static_cast<BambuMonitor*>(self)->onLog(line);
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
      if (!msg || msg->payloadlen < 0) return;
      if (size_t(msg->payloadlen) > kBambuReportLimit) return;
      static_cast<BambuMonitor*>(self)->onMessage(
          std::string(static_cast<const char*>(msg->payload), size_t(msg->payloadlen)));
    });
    {
      MutexLock lk(netMu_);
      client_ = m;
      session_++;
    }
    pingSent_ = 0;
    sessionUp_ = false;
    refused_ = 0;
    bool wasUp = false;
    auto deadline = std::chrono::steady_clock::now() + opt_.ConnectTimeout;
    int rc = mosquitto_connect_async(m, p.IP.c_str(), opt_.Port, int(opt_.KeepAlive.count()));
    if (rc == MOSQ_ERR_SUCCESS) {
      for (;;) {
        {
          MutexLock lk(stopMu_);
          if (stopping_) break;
        }
        // Once connected the loop can sleep longer: publishes and Stop wake it up at once.
        auto tick = sessionUp_ ? opt_.ConnectedTick : opt_.LoopTick;
        if (int64_t sent = pingSent_.load(); sent != 0) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::nanoseconds(sent) + opt_.PingTimeout - std::chrono::steady_clock::now().time_since_epoch());
          tick = std::clamp(left, std::chrono::milliseconds(1), tick);
        }
        rc = mosquitto_loop(m, int(tick.count()), 1);
        if (sessionUp_) {
          wasUp = true;
          everUp = true;
          refusedLogged = false;
          backoff = opt_.ReconnectMin;
        }
        if (rc != MOSQ_ERR_SUCCESS) break;
        if (int64_t sent = pingSent_.load();
            sessionUp_ && sent != 0 &&
            std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(sent) >= opt_.PingTimeout) {
          // A printer that lost power closes nothing: without this it would look online (and
          // printing) for a whole keep-alive period more.
          logf("Bambu ping yanıtsız kaldı, bağlantı kesiliyor: %s", p.Name.c_str());
          break;
        }
        if (!sessionUp_ && !wasUp && std::chrono::steady_clock::now() > deadline) break;
        if (wasUp && !sessionUp_) break;
      }
    }
    bool stop;
    {
      MutexLock lk(stopMu_);
      stop = stopping_;
    }
    if (stop && sessionUp_) {
      // A short farewell: DISCONNECT written, then the socket closes.
      mosquitto_disconnect(m);
      for (int i = 0; i < 4 && mosquitto_socket(m) != -1; ++i) mosquitto_loop(m, 20, 1);
    }
    if (refused_ != 0 && !refusedLogged) {
      logf("Bambu bağlantısı reddedildi: %s (%s)", p.Name.c_str(), mosquitto_connack_string(refused_));
      refusedLogged = true;
    }
    {
      MutexLock lk(netMu_);
      client_ = nullptr;
    }
    mosquitto_destroy(m);
    {
      MutexLock lk(mu_);
      connected_ = false;
    }
    sessionUp_ = false;
    if (stop) return;
    std::chrono::milliseconds wait = opt_.FirstRetry;
    if (everUp) {
      wait = backoff;
      backoff = std::min(backoff * 2, opt_.ReconnectMax);
    }
    if (waitStop(wait)) return;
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
  {
    MutexLock lk(netMu_);
    if (client_) mosquitto_subscribe(client_, nullptr, topic.c_str(), 0);
  }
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
  // Called by the loop thread for the connection it runs, which is the current one.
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
  MutexLock lk(netMu_);
  if (client_) {
    mosquitto_publish(client_, nullptr, topic.c_str(), int(std::strlen(kPushall)), kPushall, 0, false);
    pushalls_++;
  }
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
  AckKey key;
  {
    MutexLock lk(netMu_);
    if (!client_) return fail("yazıcıya bağlı değil");
    int mid = 0;
    int rc = mosquitto_publish(client_, &mid, topic.c_str(), int(std::strlen(payload)), payload, 1, false);
    if (rc != MOSQ_ERR_SUCCESS) return fail(mosquitto_strerror(rc));
    key = {session_.load(), mid};
  }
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

void BambuMonitor::onMessage(const std::string& payload) {
  auto report = decodeReport(payload);
  if (!report) return;
  const Record* print = member(*report, "print");
  if (!print || !print->is_object()) return;
  handle(*print);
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
  auto t = now();
  bool due = sig != slotSig_ || ((word == "RUNNING" || word == "PAUSE") && t - lastLive_ > opt_.LiveEvery);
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
  std::vector<Event> queued;
  std::optional<Record> live;
  PrinterInfo p;
  std::optional<std::tuple<std::string, std::string, std::string>> analyse;
  {
    MutexLock lk(mu_);
    const bool wasBaselined = baselined_;
    baselined_ = true;
    lastSeen_ = now();
    deepMerge(state_, print);
    p = p_;

    const std::string word = upper(getString(state_, "gcode_state"));
    const std::string name = getString(state_, "subtask_name");
    const std::string taskID = getString(state_, "task_id");
    const std::string file = getString(state_, "gcode_file");
    const std::string jobRef = taskID.empty() || taskID == "0" ? name : taskID;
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

    if (!prevGState_.empty() && !word.empty() && word != prevGState_) {
      if (word == "FINISH" && (prevGState_ == "RUNNING" || prevGState_ == "PAUSE")) {
        Record job = jobLocked();
        double used = getNum(job, "usedGrams");
        std::string body = name;
        if (used > 0) {
          char buf[64];
          std::snprintf(buf, sizeof buf, " · %.0f g", used);
          body += buf;
        }
        Event e = event("print_finished", body, key + "|finish|" + jobRef);
        e.Job = std::move(job);
        queued.push_back(std::move(e));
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

    if (const Record* stg = member(state_, "stg_cur")) {
      auto [v, ok] = num(*stg);
      if (ok && std::isfinite(v) && std::trunc(v) == 6 && (word == "RUNNING" || word == "PAUSE")) {
        queued.push_back(event("filament_out", name, key + "|runout|" + jobRef));
      }
    }

    if (const Record* hms = member(state_, "hms"); hms && hms->is_array()) {
      for (const Record& el : *hms) {
        auto w = hmsWarning(el);
        if (!w) continue;
        if (!wasBaselined) {
          hmsSeen_.insert(w->Code);
          continue;
        }
        if ((w->Severity == 1 || w->Severity == 2) && !hmsSeen_.contains(w->Code) &&
            w->Code != "0500_0500_0001_0007") {
          hmsSeen_.insert(w->Code);
          queued.push_back(event("hms", "HMS " + w->Code, key + "|hms|" + w->Code + "|" + jobRef));
        }
      }
    }

    if (const Record* ams = member(state_, "ams"); ams && ams->is_object()) {
      auto slots = existSlots(*ams);
      if (!slots.empty() && prevSlots_) {
        auto tags = taggedSlots(*ams);
        for (const auto& [slot, present] : slots) {
          auto before = prevSlots_->find(slot);
          auto tag = tags.find(slot);
          if (present && before != prevSlots_->end() && !before->second && (tag == tags.end() || !tag->second)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "|%lld", static_cast<long long>(unixSeconds(now()) / 60));
            Event e = event("spool_changed", p.Name + " · " + slotLabel(slot, *ams) + ": hangi makarayı taktın? Uygulamada seç.",
                            key + "|slot|" + slot + buf);
            e.Slot = slot;
            queued.push_back(std::move(e));
          }
        }
      }
      if (!slots.empty()) prevSlots_ = std::move(slots);
    }

    live = liveDueLocked(word);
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
                return;
              }
              if (stop.stop_requested()) return;
              if (auto self = weak.lock()) self->storeSlice(std::move(*got), file, identity);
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

void BambuMonitor::storeSlice(SliceInfo s, const std::string& file, const std::string& identity) {
  Record live;
  PrinterInfo p;
  std::shared_ptr<const SliceInfo> stored;
  {
    MutexLock lk(mu_);
    if (identity != jobKey_) return;  // a newer job started meanwhile
    slice_ = std::make_shared<const SliceInfo>(std::move(s));
    stored = slice_;
    live = liveJobLocked();
    p = p_;
  }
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
