#include "devices/bambu/bambu_monitor.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <future>
#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "base/session_wake.h"
#include "base/text.h"
#include "devices/bambu/hms_text.h"
#include "devices/jobfiles/job_downloads.h"
#include "devices/report_merge.h"
#include "devices/slots.h"

namespace tavlo {
namespace {

constexpr const char* kPushall = R"({"pushing":{"sequence_id":"0","command":"pushall"}})";
// Warnings or spool changes one report may raise: four AMS units and the external spool make 17
// slots, and a printer shows a handful of warnings at once.
constexpr int kMaxEventsPerReport = 32;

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

// What the state keeps of a report: the members something here reads, the filament units and
// the external spool as text (they are large, seldom change, and are read only when they do or
// for a live job). Everything else a printer sends (fans, temperatures, firmware, network,
// camera settings: most of a report) is not kept; tools that want it get the report itself from
// the shared connection.
const MergeShape& reportShape() {
  static const MergeShape kShape{{"gcode_state", "subtask_name", "task_id", "job_id", "gcode_start_time", "gcode_file",
                                 "mc_percent", "mc_remaining_time", "stg_cur", "ams", "vt_tray", "mapping",
                                 "ams_mapping", "hms", "ipcam", "command", "sequence_id", "result", "reason"},
                                {"ams", "vt_tray"}};
  return kShape;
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
      // The printers speak TLS 1.2; a TLS 1.3 connection keeps some 20 KB more for as long as it
      // lasts (measured with OpenSSL 3.0), which a farm pays once per printer.
      SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    }
    return c;
  }();
  return ctx;
}

std::optional<SliceInfo> defaultFetch(const PrinterInfo& p, const std::string& name, const std::string& file,
                                      const FtpsOptions& ftps) {
  std::optional<SliceInfo> out;
  if (auto data = downloadJob3MF(p.IP, p.AccessCode, name, file, ftps)) out = parseSliceInfo(*data, plateIndex(file));
  if (!out && !ftps.Cancel.stop_requested()) out = downloadJobGcodeStats(p.IP, p.AccessCode, file, ftps);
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

const MergeShape& BambuMonitor::ReportShape() { return reportShape(); }

Record BambuMonitor::StateForTest() {
  MutexLock lk(mu_);
  Record r = state_;
  for (std::string_view key : reportShape().Frozen) {
    if (auto it = r.find(key); it != r.end()) *it = thawed(&*it);
  }
  return r;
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
  MqttSessionOptions so;
  {
    MutexLock lk(mu_);
    if (started_) return;
    started_ = true;
    serial_ = p_.Serial;
    so.Host = p_.IP;
    so.Password = p_.AccessCode;
  }
  const std::string code = so.Password;
  {
    MutexLock lk(stopMu_);
    if (stopping_) return;
    running_ = true;
  }
  so.Port = opt_.Port;
  so.ClientID = clientID();
  so.User = "bblp";
  so.Tls = printerTls();
  static_cast<MqttTimings&>(so) = opt_;
  so.MessageLimit = kBambuReportLimit;
  session_ = std::make_unique<MqttSession>(exec_, std::move(so), static_cast<MqttSession::Handler&>(*this));
  if (opt_.Share) {
    std::weak_ptr<BambuMonitor> weak = weak_from_this();
    port_ = opt_.Share->Attach(serial_, code, [weak](std::string_view payload, int qos) {
      if (auto self = weak.lock()) self->forwardRequest(payload, qos);
    });
  }
  asio::co_spawn(exec_, session(), [this](const std::exception_ptr& e) {
    if (e) logf("Bambu oturumu beklenmedik biçimde bitti");
    MutexLock lk(stopMu_);
    running_ = false;
    stopCv_.SignalAll();
  });
}

asio::awaitable<void> BambuMonitor::session() { co_await session_->Run(); }

void BambuMonitor::Stop() {
  bool detach = false;
  {
    MutexLock lk(stopMu_);
    stopping_ = true;
    // Once: a monitor may be stopped again (by its destructor) after the shared connection's
    // owner is gone.
    detach = port_ && !detached_;
    detached_ = true;
  }
  JobDownloads::Instance().Cancel(Printer().Key(), this);
  if (detach) opt_.Share->Detach(port_);
  // Ends the session's wait; it says goodbye to the broker when connected.
  onSessionThread([this] {
    if (session_) session_->Stop();
  });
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

BambuMonitor::Published BambuMonitor::publish(const std::string& topic, std::string_view payload, int qos) {
  auto send = [this, topic, body = std::string(payload), qos] {
    return session_ ? session_->Publish(topic, body, qos) : Published{};
  };
  if (exec_.running_in_this_thread()) return send();
  auto done = std::make_shared<std::promise<Published>>();
  std::future<Published> result = done->get_future();
  onSessionThread([done, send] { done->set_value(send()); });
  // When the session thread is gone (the program is ending) nothing is sent.
  if (result.wait_for(opt_.CommandWait) != std::future_status::ready) return {};
  return result.get();
}

void BambuMonitor::OnConnected() {
  std::string name;
  {
    MutexLock lk(mu_);
    connected_ = true;
    name = p_.Name;
  }
  logf("Bambu bağlandı: %s", name.c_str());
  session_->Subscribe("device/" + serial_ + "/report", 0);
  pushall(true);
}

void BambuMonitor::OnDisconnected() {
  MutexLock lk(mu_);
  connected_ = false;
}

void BambuMonitor::OnMessage(std::string_view, std::string_view payload, int) {
  // Tools get the report as the printer sent it, whatever the monitor makes of it.
  if (port_) opt_.Share->Report(*port_, payload);
  onMessage(payload);
}

void BambuMonitor::forwardRequest(std::string_view payload, int qos) {
  if (!session_) return;
  session_->Publish("device/" + serial_ + "/request", payload, qos > 0 ? 1 : 0);
}

// Logged once per outage, however many attempts fail while the printer stays away.
void BambuMonitor::OnLoss(const MqttLoss& loss) {
  const std::string name = Printer().Name;
  switch (loss.What) {
    case MqttLoss::kRefused:
      logf("Bambu bağlantısı reddedildi: %s (%s)", name.c_str(), mosquitto_connack_string(loss.Refusal));
      break;
    case MqttLoss::kLost:
      logf("Bambu bağlantısı koptu: %s (%s)", name.c_str(), loss.Reason.c_str());
      break;
    case MqttLoss::kUnreachable:
      logf("Bambu yazıcıya bağlanılamıyor: %s (%s)", name.c_str(), loss.Reason.c_str());
      break;
    case MqttLoss::kPingUnanswered:
      logf("Bambu ping yanıtsız kaldı, bağlantı kesiliyor: %s", name.c_str());
      break;
  }
}

void BambuMonitor::OnPublished(uint64_t conn, int mid) {
  // Called on the session thread for the connection the session runs, which is the current one.
  AckKey key{conn, mid};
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
  Answer answer;
  {
    MutexLock lk(mu_);
    if (!connected_) return fail("yazıcıya bağlı değil");
    name = p_.Name;
    serial = p_.Serial;
    answer.WarnedBefore = refusalListedLocked();
  }
  const std::string seq = std::to_string(unixSeconds(now()) % 100000);
  char payload[160];
  std::snprintf(payload, sizeof payload, R"({"print":{"sequence_id":"%s","command":"%s","param":""}})", seq.c_str(),
                action.c_str());
  logf("Uzaktan komut: %s → %s", action.c_str(), name.c_str());
  answer.Seq = seq;
  answer.Action = action;
  {
    // Listened for before the command goes out: the printer may answer before its broker does.
    MutexLock lk(ackMu_);
    answers_.push_back(answer);
    waitingAnswers_++;
  }
  struct Done {
    BambuMonitor* Self;
    std::string Seq;
    ~Done() {
      MutexLock lk(Self->ackMu_);
      auto& a = Self->answers_;
      a.erase(std::remove_if(a.begin(), a.end(), [&](const Answer& x) { return x.Seq == Seq; }), a.end());
      Self->waitingAnswers_--;
    }
  } done{this, seq};
  std::string topic = "device/" + serial + "/request";
  Published sent = publish(topic, payload, 1);
  if (sent.Rc == MqttSession::kNoClient) return fail("yazıcıya bağlı değil");
  if (sent.Rc != MOSQ_ERR_SUCCESS) return fail(mosquitto_strerror(sent.Rc));
  AckKey key{sent.Conn, sent.Mid};
  {
    MutexLock lk(ackMu_);
    if (auto it = std::find(early_.begin(), early_.end(), key); it != early_.end()) {
      early_.erase(it);
    } else {
      acks_[key] = false;
      bool acked = ackCv_.WaitFor(ackMu_, opt_.CommandWait, [&]() REQUIRES(ackMu_) { return acks_[key]; });
      acks_.erase(key);
      if (!acked) return fail("yazıcı yanıt vermedi");
    }
  }
  return awaitAnswer(seq);
}

Result<> BambuMonitor::awaitAnswer(const std::string& seq) {
  MutexLock lk(ackMu_);
  auto find = [&]() REQUIRES(ackMu_) {
    return std::find_if(answers_.begin(), answers_.end(), [&](const Answer& a) { return a.Seq == seq; });
  };
  ackCv_.WaitFor(ackMu_, opt_.AnswerWait, [&]() REQUIRES(ackMu_) {
    auto it = find();
    return it == answers_.end() || it->Answered;
  });
  auto it = find();
  if (it == answers_.end() || !it->Refused) return {};
  logf("Yazıcı komutu reddetti: %s (%s)", it->Action.c_str(), it->Reason.c_str());
  return fail(kBambuCommandRefused);
}

// ---- Reports ------------------------------------------------------------------------------

namespace {

// The report members whose change the event checks look at, in the order of the list given to
// the merge.
constexpr uint32_t kAmsChanged = 1, kHmsChanged = 2, kJobChanged = 4 | 8 | 16 | 32, kStageChanged = 64,
                   kExternalChanged = 128;
constexpr uint32_t kAllChanged = kAmsChanged | kHmsChanged | kJobChanged | kStageChanged | kExternalChanged;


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
          report, "print", state,
          {"ams", "hms", "gcode_state", "subtask_name", "task_id", "gcode_file", "stg_cur", "vt_tray"}, &changed,
          &cursor_, &reportShape());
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
  if (const Record* ams = member(state_, "ams")) r["ams"] = thawed(ams);
  if (const Record* ext = member(state_, "vt_tray")) r["vt_tray"] = thawed(ext);
  return r;
}

std::optional<Record> BambuMonitor::liveDueLocked(const std::string& word) {
  if (!hub_ || !hub_->RelayLive()) return std::nullopt;
  const std::string& sig = filamentSig_;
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
    mergeShaped(state, print, reportShape());
    cursor_.Clear();
    changed = kAllChanged;
    return true;
  });
}

// The values of the merged state one report's handling reads.
struct BambuMonitor::JobView {
  std::string Word, Name, TaskID, File, JobRef, Key, Identity;
};

// What a report leads to, done once mu_ is let go.
struct BambuMonitor::Outcome {
  PrinterInfo P;
  std::vector<Event> Queued;
  std::optional<Record> Live;
  struct Analysis {
    std::string Name, File, Identity;
  };
  std::optional<Analysis> Analyse;
};

namespace {

Event event(std::string type, std::string body, std::string dedup) {
  Event e;
  e.Type = std::move(type);
  e.Body = std::move(body);
  e.DedupKey = std::move(dedup);
  return e;
}

std::string minuteStamp(int64_t seconds) { return "|" + std::to_string(unixSeconds(now()) / seconds); }

}  // namespace

void BambuMonitor::process(const std::function<bool(Record& state, uint32_t& changed)>& merge) {
  Outcome out;
  bool quiet = true;
  {
    MutexLock lk(mu_);
    uint32_t changed = 0;
    if (!merge(state_, changed)) return;
    const bool wasBaselined = std::exchange(baselined_, true);
    lastSeen_ = now();
    if (waitingAnswers_.load() > 0) answersLocked();
    // A report that changed nothing the checks below read finds nothing new: a printer repeats
    // its whole state every second or so. (A filament run-out is looked at every time.)
    quiet = wasBaselined && (changed & kAllChanged) == 0 && !runOutStage_ && !(hub_ && hub_->RelayLive());
    if (!quiet) inspectLocked(wasBaselined, changed, out);
  }
  if (!quiet) act(out);
  pushall(false);
}

void BambuMonitor::inspectLocked(bool wasBaselined, uint32_t changed, Outcome& out) {
  out.P = p_;
  JobView j = jobViewLocked(out.P);
  newJobLocked(j, out);
  finishWhileAwayLocked(j, out);
  stateChangeLocked(j, out);
  rememberLocked(j);
  runOutLocked(j, out);
  // Both checks below find nothing new in a list that did not change since they last ran.
  if (changed & kHmsChanged) warningsLocked(j, wasBaselined, out);
  if (changed & kAmsChanged) spoolsLocked(j, out);
  if ((changed & (kAmsChanged | kExternalChanged)) || !filamentSigKnown_) {
    Record filament = Record::object();
    for (const char* key : {"ams", "vt_tray"}) {
      if (const Record* v = member(state_, key)) filament[key] = thawed(v);
    }
    filamentSig_ = amsSignature(filament);
    filamentSigKnown_ = true;
  }
  out.Live = liveDueLocked(j.Word);
}

BambuMonitor::JobView BambuMonitor::jobViewLocked(const PrinterInfo& p) {
  JobView j;
  j.Word = upper(getString(state_, "gcode_state"));
  j.Name = getString(state_, "subtask_name");
  j.TaskID = getString(state_, "task_id");
  j.File = getString(state_, "gcode_file");
  j.JobRef = jobReference(state_, j.Name);
  j.Key = p.Key();
  if (!j.Name.empty() || !j.File.empty()) j.Identity = j.TaskID + "|" + j.Name + "|" + j.File;
  return j;
}

// A new job: its filament use is read from the printer in the background.
void BambuMonitor::newJobLocked(const JobView& j, Outcome& out) {
  if (j.Identity.empty() || j.Identity == jobKey_) return;
  if (j.Word != "RUNNING" && j.Word != "PAUSE" && j.Word != "PREPARE" && j.Word != "FINISH") return;
  jobKey_ = j.Identity;
  slice_.reset();
  out.Analyse = Outcome::Analysis{j.Name, j.File, j.Identity};
}

// The first report after a start: a job this hub saw under way before it stopped may have ended
// meanwhile; its end is reported now, once, as it would have been.
void BambuMonitor::finishWhileAwayLocked(JobView& j, Outcome& out) {
  if (!prevGState_.empty() || (j.Word != "FINISH" && j.Word != "FAILED") || !opt_.Jobs || j.Identity.empty()) return;
  std::optional<Record> seen = opt_.Jobs->Get(j.Key);
  if (!seen || getString(*seen, "identity") != j.Identity) return;
  j.JobRef = getString(*seen, "ref");
  if (j.Word == "FAILED") {
    out.Queued.push_back(event("print_error", j.Name, j.Key + "|failed|" + j.JobRef));
    forgetJobLocked(j.Key);
  } else if (std::optional<SliceInfo> known = sliceInfoFromRecord(seen->value("slice", Record()))) {
    slice_ = std::make_shared<const SliceInfo>(std::move(*known));
    out.Analyse.reset();
    out.Queued.push_back(finishEventLocked(j.Key, j.Name, j.JobRef));
    forgetJobLocked(j.Key);
    // Its live record still shows it under way: the finished one goes out now.
    if (hub_) hub_->UpdateLiveJob(out.P.ID, out.P.Name, liveJobLocked());
  } else {
    // Its grams come with the analysis of its file, started above; it stays remembered until it
    // is reported.
    pendingFinish_ = std::make_pair(j.Identity, j.JobRef);
  }
}

void BambuMonitor::stateChangeLocked(const JobView& j, Outcome& out) {
  if (!prevGState_.empty() && !j.Word.empty() && j.Word != prevGState_) {
    if (j.Word == "FINISH" && (prevGState_ == "RUNNING" || prevGState_ == "PAUSE")) {
      out.Queued.push_back(finishEventLocked(j.Key, j.Name, j.JobRef));
      // The finished job's last live record goes out now, before anything can change it.
      if (hub_) hub_->UpdateLiveJob(out.P.ID, out.P.Name, liveJobLocked());
    } else if (j.Word == "FAILED") {
      out.Queued.push_back(event("print_error", j.Name, j.Key + "|failed|" + j.JobRef));
    } else if (j.Word == "PAUSE" && prevGState_ == "RUNNING") {
      out.Queued.push_back(event("print_paused", j.Name, j.Key + "|pause|" + j.JobRef + minuteStamp(300)));
    }
  }
  if (!j.Word.empty()) prevGState_ = j.Word;
}

void BambuMonitor::rememberLocked(const JobView& j) {
  if (!opt_.Jobs || j.Word.empty()) return;
  if (underWay(j.Word) && !j.Identity.empty()) {
    rememberJobLocked(j.Key, j.Identity, j.JobRef);
  } else if (!remembered_.empty()) {
    forgetJobLocked(j.Key);  // it ended, and this hub saw it end
  }
}

void BambuMonitor::runOutLocked(const JobView& j, Outcome& out) {
  runOutStage_ = runOutStage(member(state_, "stg_cur"));
  if (runOutStage_ && (j.Word == "RUNNING" || j.Word == "PAUSE")) {
    out.Queued.push_back(event("filament_out", j.Name, j.Key + "|runout|" + j.JobRef));
  }
}

void BambuMonitor::warningsLocked(const JobView& j, bool wasBaselined, Outcome& out) {
  const Record* hms = member(state_, "hms");
  if (!hms || !hms->is_array()) return;
  int raised = 0;
  for (const Record& el : *hms) {
    // A printer shows a handful of warnings at once: a report listing thousands raises a bounded
    // number now, and the rest when the list next changes.
    if (raised >= kMaxEventsPerReport) break;
    auto w = hmsWarning(el);
    if (!w) continue;
    if (!wasBaselined) {
      hmsSeen_.insert(w->Code);
      continue;
    }
    if ((w->Severity == 1 || w->Severity == 2) && !hmsSeen_.contains(w->Code) && w->Code != kHmsCommandRefused) {
      hmsSeen_.insert(w->Code);
      ++raised;
      out.Queued.push_back(event("hms", hmsBody(*w), j.Key + "|hms|" + w->Code + "|" + j.JobRef));
    }
  }
}

void BambuMonitor::spoolsLocked(const JobView& j, Outcome& out) {
  const Record tree = thawed(member(state_, "ams"));
  const Record* ams = &tree;
  if (!ams->is_object()) return;
  auto slots = existSlots(*ams);
  if (!slots.empty() && prevSlots_) {
    auto tags = taggedSlots(*ams);
    int raised = 0;
    for (const auto& [slot, present] : slots) {
      if (raised >= kMaxEventsPerReport) break;
      auto before = prevSlots_->find(slot);
      auto tag = tags.find(slot);
      if (present && before != prevSlots_->end() && !before->second && (tag == tags.end() || !tag->second)) {
        Event e = event("spool_changed",
                        out.P.Name + " · " + slotLabel(slot, *ams) + ": hangi makarayı taktın? Uygulamada seç.",
                        j.Key + "|slot|" + slot + minuteStamp(60));
        e.Slot = slot;
        out.Queued.push_back(std::move(e));
        ++raised;
      }
    }
  }
  if (!slots.empty()) prevSlots_ = std::move(slots);
}

bool BambuMonitor::refusalListedLocked() {
  const Record* hms = member(state_, "hms");
  if (!hms || !hms->is_array()) return false;
  for (const Record& el : *hms) {
    if (auto w = hmsWarning(el); w && w->Code == kHmsCommandRefused) return true;
  }
  return false;
}

// A command waiting for the printer's answer: the answer names the command and its sequence
// id; a refusal says "fail...", or the printer lists its authorization warning right after.
void BambuMonitor::answersLocked() {
  const std::string command = getString(state_, "command");
  const std::string seq = getString(state_, "sequence_id");
  const std::string result = asciiLower(getString(state_, "result"));
  const bool warned = refusalListedLocked();
  MutexLock lk(ackMu_);
  bool told = false;
  for (Answer& a : answers_) {
    if (a.Answered) continue;
    if (command == a.Action && seq == a.Seq && !result.empty()) {
      a.Answered = true;
      a.Refused = result.starts_with("fail");
      a.Reason = getString(state_, "reason");
      if (a.Reason.empty()) a.Reason = result;
      told = true;
    } else if (warned && !a.WarnedBefore) {
      a.Answered = a.Refused = true;
      a.Reason = std::string("HMS ") + kHmsCommandRefused;
      told = true;
    }
  }
  if (told) ackCv_.SignalAll();
}

void BambuMonitor::act(Outcome& out) {
  if (out.Analyse) analyse(out.P, out.Analyse->Name, out.Analyse->File, out.Analyse->Identity);
  if (out.Live && hub_) hub_->UpdateLiveJob(out.P.ID, out.P.Name, std::move(*out.Live));
  for (Event& e : out.Queued) {
    e.PrinterID = out.P.ID;
    e.PrinterName = out.P.Name;
    if (hub_) hub_->Emit(std::move(e));
  }
}


// The job's file is read from the printer by the job-file downloads, one at a time per printer:
// a newer job or Stop ends the one under way. It may outlive the monitor and then drops its
// result.
void BambuMonitor::analyse(const PrinterInfo& p, const std::string& name, const std::string& file,
                           const std::string& identity) {
  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  SliceFetcher fetch = opt_.Fetch;
  FtpsOptions ftps = opt_.Ftps;
  JobDownloads::Instance().Submit(p.Key(), this, [weak, fetch, ftps, p, name, file, identity](std::stop_token stop) {
    std::optional<SliceInfo> got;
    if (fetch) {
      got = fetch(p, name, file);
    } else {
      FtpsOptions o = ftps;
      o.Cancel = stop;
      got = defaultFetch(p, name, file, o);
    }
    if (stop.stop_requested()) return;
    if (!got) {
      logf("İş dosyası yerel ağdan okunamadı (%s): %s [%s]", p.Name.c_str(), name.c_str(),
           std::string(baseName(file)).c_str());
    }
    if (auto self = weak.lock()) self->storeSlice(std::move(got), file, identity);
  });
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
