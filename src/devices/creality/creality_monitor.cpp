#include "devices/creality/creality_monitor.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace tavlo {
namespace {

constexpr int kMaxDepth = 64;  // deeper messages are dropped unread
constexpr double kPi = 3.141592653589793;
constexpr double kLongestPollSeconds = 86400;
// History and file-list entries kept per monitor: a printer that keeps sending new names cannot
// grow them without end.
constexpr size_t kMaxRemembered = 10'000;
// The longest box-only message kept to be recognised when it comes again.
constexpr size_t kMaxKeptBoxsText = 64 * 1024;

// The state members a message may carry, in the order they are taken.
constexpr const char* kStateNames[] = {"printFileName", "printProgress",      "printJobTime",   "printLeftTime",
                                       "state",         "deviceState",        "usedMaterialLength",
                                       "materialStatus", "err",               "hostname"};

// True when brackets outside strings nest deeper than `limit` (the parser would recurse that deep).
bool nestsDeeper(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// A number of a record member; missing or unreadable members read as 0.
double numberOf(const Record& obj, std::string_view key) {
  const Record* m = member(obj, key);
  return m ? num(*m).first : 0.0;
}

// The same for values that go into records: non-finite values read as 0.
double finiteOf(const Record& obj, std::string_view key) {
  double v = numberOf(obj, key);
  return std::isfinite(v) ? v : 0.0;
}

int64_t intOf(const Record& obj, std::string_view key) { return truncNum(numberOf(obj, key)); }

Record* mutableMember(Record& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void remember(std::map<std::string, double>& m, const std::string& key, double value) {
  if (m.size() >= kMaxRemembered && !m.contains(key)) m.erase(m.begin());
  m[key] = value;
}

// Half up to 1/scale: multiplied, 0.5 added, truncated, divided.
double roundHalfUp(double v, double scale) {
  double s = v * scale;
  if (!std::isfinite(s)) return v;
  return std::trunc(s + 0.5) / scale;
}

int64_t errCode(const Record* v) {
  if (!v || !v->is_object()) return 0;
  return intOf(*v, "errcode");
}

std::string jobStatus(int64_t st) {
  switch (st) {
    case 1: return "printing";
    case 2: return "finished";
    case 3:
    case 5: return "paused";
    case 4: return "failed";
    default: return "idle";
  }
}

std::chrono::nanoseconds period(double seconds, std::chrono::nanoseconds fallback) {
  if (!std::isfinite(seconds) || seconds <= 0) return fallback;
  if (seconds > kLongestPollSeconds) seconds = kLongestPollSeconds;
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

CrealityOptions withReadTimeout(CrealityOptions opt) {
  opt.Link.ReadTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(opt.PollIdle) + opt.ReadGrace;
  return opt;
}

}  // namespace

std::optional<double> crealityFileEstimate(const Record& filamentWeight) {
  if (filamentWeight.is_string()) {
    std::string_view text = filamentWeight.get_ref<const std::string&>();
    if (text.find(',') != std::string_view::npos) {
      // One weight per material of a multi-material file.
      double sum = 0;
      while (true) {
        size_t comma = text.find(',');
        std::string_view part = trim(text.substr(0, comma));
        if (!part.empty()) {
          auto [v, ok] = num(Record(std::string(part)));
          if (!ok || !std::isfinite(v)) return std::nullopt;
          sum += v;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
      }
      if (!std::isfinite(sum) || sum <= 0) return std::nullopt;
      return sum;
    }
  }
  auto [v, ok] = num(filamentWeight);
  if (!ok || !std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

CrealityMonitor::CrealityMonitor(PrinterInfo p, EventSink* hub, CrealityOptions opt)
    : opt_(withReadTimeout(std::move(opt))), hub_(hub), p_(std::move(p)), camera_(opt_.Camera) {}

CrealityMonitor::~CrealityMonitor() { Stop(); }

std::shared_ptr<Monitor> newCrealityMonitor(const PrinterInfo& p, EventSink* hub, double pollActiveSeconds,
                                            double pollIdleSeconds) {
  CrealityOptions o;
  o.PollActive = period(pollActiveSeconds, o.PollActive);
  o.PollIdle = period(pollIdleSeconds, o.PollIdle);
  return std::make_shared<CrealityMonitor>(p, hub, o);
}

PrinterInfo CrealityMonitor::Printer() {
  MutexLock lk(mu_);
  return p_;
}

void CrealityMonitor::SetPrinter(const PrinterInfo& p) {
  MutexLock lk(mu_);
  p_ = p;
}

// The address is read under mu_; the camera calls wait for pictures without it.
Result<std::string> CrealityMonitor::Snapshot() { return camera_.Snapshot(Printer().IP); }
Result<std::string> CrealityMonitor::VideoKeyframe() { return camera_.VideoKeyframe(Printer().IP); }

void CrealityMonitor::SetConnectedForTest(bool connected) {
  MutexLock lk(mu_);
  connected_ = connected;
}

bool CrealityMonitor::TasksRunningForTest() {
  MutexLock lk(mu_);
  return link_ && link_->Running();
}

// ---- Connection ---------------------------------------------------------------------------

void CrealityMonitor::Start() {
  std::shared_ptr<CrealityLink> link;
  {
    MutexLock lk(mu_);
    if (link_ || stopped_) return;
    link_ = newCrealityLink(p_.IP, weak_from_this(), opt_.Link);
    link = link_;
  }
  link->Start();
}

void CrealityMonitor::Stop() {
  std::shared_ptr<CrealityLink> link;
  {
    MutexLock lk(mu_);
    stopped_ = true;
    connected_ = false;
    open_ = false;
    link = link_;
  }
  if (link) link->Stop();
  camera_.Stop();
}

void CrealityMonitor::OnLinkOpen() {
  std::string name;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    connected_ = true;
    open_ = true;
    name = p_.Name;
  }
  logf("Creality bağlandı: %s", name.c_str());
}

void CrealityMonitor::OnLinkClosed(const std::string& error) {
  std::string name;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    open_ = false;
    connected_ = false;
    name = p_.Name;
  }
  logf("Creality bağlantısı yok (%s): %s", name.c_str(), error.c_str());
}

std::chrono::nanoseconds CrealityMonitor::PollPeriod() {
  MutexLock lk(mu_);
  return intOf(state_, "state") == 1 ? opt_.PollActive : opt_.PollIdle;
}

Result<> CrealityMonitor::Command(const std::string& action) {
  Record params;
  if (action == "pause") params = {{"pause", 1}};
  else if (action == "resume") params = {{"pause", 0}};
  else if (action == "stop") params = {{"stop", 1}};
  else return fail("bilinmeyen komut: " + action);
  std::shared_ptr<CrealityLink> link;
  std::string name;
  {
    MutexLock lk(mu_);
    if (!open_ || !link_) return fail("yazıcıya bağlı değil");
    link = link_;
    name = p_.Name;
  }
  logf("Uzaktan komut: %s → %s", action.c_str(), name.c_str());
  Record msg = {{"method", "set"}, {"params", std::move(params)}};
  return link->SendAndWait(msg.dump(), opt_.CommandTimeout);
}

// ---- Messages -----------------------------------------------------------------------------

void CrealityMonitor::handleText(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text.empty() || text == "ok") return;
  {
    // The box data the printer sends on every third poll is mostly the same text: applied again it
    // changes nothing, so it is not parsed again.
    MutexLock lk(mu_);
    if (!boxsText_.empty() && text == boxsText_) {
      if (stopped_) return;
      lastSeen_ = now();
      sendSlotsIfChangedLocked();
      return;
    }
  }
  if (nestsDeeper(text, kMaxDepth)) return;
  Record msg = Record::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) return;

  if (const Record* mode = member(msg, "ModeCode"); mode && mode->is_string() && *mode == "heart_beat") {
    std::shared_ptr<CrealityLink> link;
    {
      MutexLock lk(mu_);
      link = link_;
    }
    if (link) link->Send("ok");
    return;
  }

  MutexLock lk(mu_);
  if (stopped_) return;
  lastSeen_ = now();

  if (const Record* list = member(msg, "historyList"); list && list->is_array()) {
    for (const Record& h : *list) {
      if (!h.is_object()) continue;
      const Record* used = member(h, "usagematerial");
      std::string file = getString(h, "filename");
      if (!used || file.empty()) continue;
      auto [mm, ok] = num(*used);
      if (ok && std::isfinite(mm) && mm > 0) remember(historyMM_, file, mm);
    }
  }

  if (const Record* list = member(msg, "retGcodeFileInfo2"); list && list->is_array()) {
    for (const Record& f : *list) {
      if (!f.is_object()) continue;
      const Record* weight = member(f, "filamentWeight");
      std::string name = getString(f, "name");
      if (!weight || name.empty()) continue;
      if (auto g = crealityFileEstimate(*weight)) remember(estimateG_, name, *g);
    }
  }

  if (auto boxs = msg.find("boxsInfo"); boxs != msg.end() && boxs->is_object()) {
    CfsTable table = parseCFS(*boxs);
    // The message is dropped afterwards: its box object is taken, not copied.
    boxsRaw_ = std::make_shared<const Record>(std::move(*boxs));
    applyCFSLocked(std::move(table));
    sendSlotsIfChangedLocked();
    if (msg.size() == 1 && text.size() <= kMaxKeptBoxsText) boxsText_.assign(text);
    else boxsText_.clear();
  }

  Record* params = mutableMember(msg, "params");
  if (params && !params->is_object()) params = nullptr;
  bool any = false;
  for (const char* name : kStateNames) {
    Record* v = params ? mutableMember(*params, name) : nullptr;
    if (!v) v = mutableMember(msg, name);
    if (!v) continue;
    state_[name] = std::move(*v);
    any = true;
  }
  if (!any) return;
  trackSlotUsageLocked();
  detectLocked();
}

// ---- Filament-system slots ----------------------------------------------------------------

void CrealityMonitor::applyCFSLocked(CfsTable cur) {
  if (cur.empty()) return;
  if (cfs_) {
    const std::string key = p_.Key();
    const long long minute = static_cast<long long>(unixSeconds(now()) / 60);
    for (const CfsSlot& s : cfsChanges(*cfs_, cur)) {
      Event e;
      e.Type = "spool_changed";
      e.PrinterID = p_.ID;
      e.PrinterName = p_.Name;
      e.Body = p_.Name + " · " + s.Label + ": hangi makarayı taktın? Uygulamada seç.";
      e.Slot = s.ID;
      e.DedupKey = key + "|cfs|" + s.ID + "|" + s.Color + "|" + std::to_string(minute);
      if (hub_) hub_->Emit(std::move(e));
    }
  }
  cfs_ = std::move(cur);
  for (const auto& [id, s] : *cfs_) {
    if (s.Selected && s.Present) {
      cfsActive_ = id;
      break;
    }
  }
}

void CrealityMonitor::sendSlotsIfChangedLocked() {
  if (!hub_ || !hub_->RelayLive() || !cfs_) return;
  std::string sig = cfsSignature(*cfs_);
  if (sig == slotSig_) return;
  slotSig_ = std::move(sig);
  lastLive_ = now();
  hub_->UpdateLiveJob(p_.ID, p_.Name, liveJobLocked());
}

void CrealityMonitor::trackSlotUsageLocked() {
  const Record* used = member(state_, "usedMaterialLength");
  if (!used) return;
  auto [mm, ok] = num(*used);
  if (!ok || !std::isfinite(mm)) return;
  const bool jobStarts = prev_ && prev_->State != 1 && intOf(state_, "state") == 1;
  if (jobStarts || mm < lastUsedMM_) {
    slotMM_.clear();
    lastUsedMM_ = 0;
  }
  if (mm - lastUsedMM_ > 0 && !cfsActive_.empty() && cfs_) slotMM_[cfsActive_] += mm - lastUsedMM_;
  lastUsedMM_ = mm;
}

std::optional<Record> CrealityMonitor::cfsFilamentsLocked(double total) {
  double sum = 0;
  for (const auto& [id, mm] : slotMM_) sum += mm;
  if (!std::isfinite(sum) || sum <= 0 || !(total > 0)) return std::nullopt;
  Record list = Record::array();
  int64_t index = 1;
  for (const auto& [id, mm] : slotMM_) {
    JobFilament f;
    f.Index = index++;
    f.Slot = id;
    f.Grams = roundHalfUp(mm * total / sum, 100);
    const CfsSlot* s = nullptr;
    if (cfs_) {
      auto it = cfs_->find(id);
      if (it != cfs_->end()) s = &it->second;
    }
    f.ColorHex = s ? s->Color : "";
    f.Material = s ? s->Material : "";
    list.push_back(f.ToRecord());
  }
  return list;
}

double CrealityMonitor::usedGramsLocked() {
  double mm = finiteOf(state_, "usedMaterialLength");
  if (mm <= 0 && numberOf(state_, "printProgress") >= 100) {
    auto it = historyMM_.find(getString(state_, "printFileName"));
    mm = it == historyMM_.end() ? 0 : it->second;
  }
  if (mm <= 0) return 0;
  const double r = 0.5 * p_.Diameter / 10;  // cm
  const double g = r * (kPi * r) * (mm / 10) * p_.Density;
  return std::isfinite(g) ? g : 0;
}

// ---- Records and events -------------------------------------------------------------------

std::string CrealityMonitor::fileLocked() { return std::string(baseName(getString(state_, "printFileName"))); }

Record CrealityMonitor::jobLocked() {
  const double g = roundHalfUp(usedGramsLocked(), 100);
  std::optional<Record> perSlot = cfsFilamentsLocked(g);
  const std::string base = fileLocked();
  JobRecord j;
  j.Name = base;
  j.Status = jobStatus(intOf(state_, "state"));
  j.Progress = finiteOf(state_, "printProgress");
  j.UsedGrams = g;
  auto est = estimateG_.find(base);
  j.EstimatedGrams = est == estimateG_.end() ? 0.0 : est->second;
  if (!perSlot && g > 0) {
    JobFilament main;
    main.Index = 1;
    main.Grams = g;
    main.Slot = "main";
    j.Filaments.push_back(std::move(main));
  }
  j.PrintSeconds = intOf(state_, "printJobTime");
  j.RemainingMinutes = intOf(state_, "printLeftTime") / 60;
  Record r = j.ToRecord();
  if (perSlot) r["filaments"] = std::move(*perSlot);
  return r;
}

Record CrealityMonitor::liveJobLocked() {
  Record r = jobLocked();
  if (boxsRaw_) r["boxsInfo"] = *boxsRaw_;
  return r;
}

void CrealityMonitor::detectLocked() {
  // Names are only needed for events, which are rare: made when one is.
  auto key = [&]() REQUIRES(mu_) { return p_.Key(); };
  auto file = [&]() REQUIRES(mu_) { return getString(state_, "printFileName"); };
  auto base = [&]() REQUIRES(mu_) { return std::string(baseName(getString(state_, "printFileName"))); };
  const int64_t st = intOf(state_, "state");
  const bool hadPrev = prev_.has_value();
  const int64_t prevSt = hadPrev ? prev_->State : 0;
  auto emit = [&](const char* type, std::string body, std::string slot, std::string dedup) REQUIRES(mu_) {
    Event e;
    e.Type = type;
    e.PrinterID = p_.ID;
    e.PrinterName = p_.Name;
    e.Body = std::move(body);
    e.Slot = std::move(slot);
    e.DedupKey = std::move(dedup);
    return e;
  };

  if (hadPrev && prevSt == 1 && st == 2) {
    Record job = jobLocked();
    double g = getNum(job, "usedGrams");
    if (g == 0) g = getNum(job, "estimatedGrams");
    std::string body = base();
    if (g > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " · %.0f g", g);
      body += buf;
    }
    const long long minutes = static_cast<long long>(intOf(state_, "printJobTime") / 60);
    Event e = emit("print_finished", std::move(body), "", key() + "|finish|" + file() + "|" + std::to_string(minutes));
    e.Job = std::move(job);
    if (hub_) {
      hub_->Emit(std::move(e));
      hub_->UpdateLiveJob(p_.ID, p_.Name, liveJobLocked());
    }
  }

  const int64_t s = intOf(state_, "materialStatus");
  const int64_t code = errCode(member(state_, "err"));
  if (prev_) {
    const int64_t t = prev_->MaterialStatus;
    if (st == 1 && s == 1 && t == 0 && hub_) {
      const long long window = static_cast<long long>(unixSeconds(now()) / 600);
      hub_->Emit(emit("filament_out", base(), "", key() + "|runout|" + file() + "|" + std::to_string(window)));
    }
    if (s == 0 && t == 1 && !cfs_ && hub_) {
      const long long minute = static_cast<long long>(unixSeconds(now()) / 60);
      hub_->Emit(emit("spool_changed", p_.Name + ": hangi makarayı taktın? Uygulamada seç.", "main",
                      key() + "|swap|" + std::to_string(minute)));
    }
    const int64_t old = prev_->ErrCode;
    if (code != 0 && code != old && hub_) {
      hub_->Emit(emit("print_error", "Hata kodu " + std::to_string(code), "",
                      key() + "|err|" + std::to_string(code) + "|" + file()));
    }
  }

  const bool changed = hadPrev && prevSt != st;
  const bool relay = hub_ && hub_->RelayLive();
  const auto every = relay ? std::chrono::duration_cast<SysClock::duration>(opt_.LiveEveryRelay)
                           : std::chrono::duration_cast<SysClock::duration>(opt_.LiveEvery);
  const TimePoint t = now();
  const bool running = st == 1 || st == 3 || st == 5;
  if ((running && (changed || t - lastLive_ > every)) || (changed && (st == 2 || st == 4))) {
    lastLive_ = t;
    if (hub_) hub_->UpdateLiveJob(p_.ID, p_.Name, liveJobLocked());
  }

  prev_ = Prev{st, s, code};
}

// ---- Summary ------------------------------------------------------------------------------

Record CrealityMonitor::Summary() {
  MutexLock lk(mu_);
  PrinterSummary s;
  s.Name = p_.Name;
  s.Kind = "Creality";
  s.IP = p_.IP;
  const int64_t st = intOf(state_, "state");
  if (!connected_) s.Status = "offline";
  else if (st == 1) s.Status = "printing";
  else if (st == 2) s.Status = "finished";
  else s.Status = "idle";
  s.Progress = finiteOf(state_, "printProgress");
  if (s.Status == "printing") s.RemainingMinutes = truncNum(numberOf(state_, "printLeftTime") / 60);
  s.File = fileLocked();
  const double g = roundHalfUp(usedGramsLocked(), 10);
  s.Grams = g;
  std::optional<Record> perSlot = cfsFilamentsLocked(g);
  if (!perSlot && g > 0) s.Filaments.push_back({"", "", g});
  if (cfs_) {
    for (const auto& [id, slot] : *cfs_) {
      if (slot.Present && !slot.Color.empty()) s.Colors.push_back(slot.Color);
    }
  }
  s.LastSeen = lastSeen_ == kZeroTime ? 0 : unixSeconds(lastSeen_);
  Record r = s.ToRecord();
  if (perSlot) r["filaments"] = std::move(*perSlot);
  return r;
}

}  // namespace tavlo
