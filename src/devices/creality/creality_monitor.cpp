#include "devices/creality/creality_monitor.h"

#include <algorithm>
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

// A text member without copying it; nullptr when missing or not text.
const std::string* textOf(const Record& obj, std::string_view key) {
  const Record* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Printing or paused: a job is under way.
bool underWay(int64_t st) { return st == 1 || st == 3 || st == 5; }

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
  if (msg.is_discarded() && !isValidUTF8(text)) {
    // A file name in a legacy encoding must not cost the whole message (and with it a finish):
    // the bytes that are not UTF-8 read as U+FFFD.
    msg = Record::parse(replaceInvalidUTF8(text), nullptr, /*allow_exceptions=*/false);
  }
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
      const std::string* file = textOf(h, "filename");
      if (!used || !file || file->empty() || file->size() > kMaxNameBytes) continue;
      auto [mm, ok] = num(*used);
      if (ok && std::isfinite(mm) && mm > 0) historyMM_.Put(*file, mm, 0);
    }
  }

  if (const Record* list = member(msg, "retGcodeFileInfo2"); list && list->is_array()) {
    for (const Record& f : *list) {
      auto file = crealityJobFile(f, kMaxNameBytes);
      if (!file) continue;
      const size_t bytes = file->second.Bytes();
      files_.Put(file->first, std::move(file->second), bytes);
    }
  }

  if (auto boxs = msg.find("boxsInfo"); boxs != msg.end() && boxs->is_object()) {
    CfsTable table = parseCFS(*boxs);
    noteColorMatchLocked(*boxs);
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
  lastLive_ = monoNow();
  hub_->UpdateLiveJob(p_.ID, p_.Name, liveJobLocked());
}

// While a job is under way the box information lists the slots it uses in "colorMatch", with
// "enable" 0; otherwise it lists every slot of the box, with "enable" 1.
void CrealityMonitor::noteColorMatchLocked(const Record& boxsInfo) {
  if (!underWay(intOf(state_, "state"))) return;
  const Record* list = member(boxsInfo, "colorMatch");
  if (!list) return;
  if (const Record* enable = member(boxsInfo, "enable"); enable && truncNum(*enable) == 1) return;
  std::vector<std::string> slots = crealityColorMatch(*list);
  if (!slots.empty()) jobColorMatch_ = std::move(slots);
}

void CrealityMonitor::trackSlotUsageLocked() {
  const int64_t st = intOf(state_, "state");
  // A job starts when the printer starts printing from anything but a pause, or prints another
  // file. Resuming a paused job keeps what the job used so far.
  const std::string* file = textOf(state_, "printFileName");
  const bool otherFile = prev_ && file && !file->empty() && !prev_->File.empty() && *file != prev_->File;
  const bool jobStarts = prev_ && st == 1 && (!underWay(prev_->State) || otherFile);
  if (jobStarts) {
    slotMM_.clear();
    lastUsedMM_ = 0;
    jobColorMatch_.clear();
    jobProgress_ = 0;
    boxsText_.clear();  // the new job's box information is read even when its text repeats
  }
  if (underWay(st)) {
    if (const Record* p = member(state_, "printProgress")) {
      auto [v, ok] = num(*p);
      if (ok && std::isfinite(v)) jobProgress_ = std::clamp(v, 0.0, 100.0);
    }
  }

  const Record* used = member(state_, "usedMaterialLength");
  if (!used) return;
  auto [mm, ok] = num(*used);
  if (!ok || !std::isfinite(mm)) return;
  if (mm < lastUsedMM_) {
    slotMM_.clear();
    lastUsedMM_ = 0;
  }
  if (mm - lastUsedMM_ > 0 && !cfsActive_.empty() && cfs_) slotMM_[cfsActive_] += mm - lastUsedMM_;
  lastUsedMM_ = mm;
}

const CfsSlot* CrealityMonitor::slotLocked(const std::string& id) {
  if (!cfs_) return nullptr;
  auto it = cfs_->find(id);
  return it == cfs_->end() ? nullptr : &it->second;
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
    const CfsSlot* s = slotLocked(id);
    f.ColorHex = s ? s->Color : "";
    f.Material = s ? s->Material : "";
    list.push_back(f.ToRecord());
  }
  return list;
}

// The grams of a job split over the slots that fed it when no slot was marked in use: the slots
// named by the file's "match" (else by the "colorMatch" seen while the job ran), each taking its
// filaments' share of the file's weights (else of its lengths).
std::optional<Record> CrealityMonitor::matchedFilamentsLocked(double total) {
  if (!(total > 0) || !std::isfinite(total)) return std::nullopt;
  const CrealityJobFile* f = files_.Find(fileLocked());
  std::vector<FilamentSlot> pairs;
  if (f && !f->Match.empty()) {
    pairs = f->Match;
  } else if (!jobColorMatch_.empty()) {
    // The slots are listed in the order of the file's filaments: all of them, or those the file
    // uses. One slot takes everything.
    static const std::vector<double> kNone;
    const std::vector<double>& amounts = !f ? kNone : !f->Weights.empty() ? f->Weights : f->Millimetres;
    std::vector<size_t> used;
    for (size_t i = 0; i < amounts.size(); ++i) {
      if (amounts[i] > 0) used.push_back(i);
    }
    if (amounts.size() == jobColorMatch_.size()) {
      for (size_t i = 0; i < amounts.size(); ++i) pairs.push_back({i, jobColorMatch_[i]});
    } else if (used.size() == jobColorMatch_.size()) {
      for (size_t i = 0; i < used.size(); ++i) pairs.push_back({used[i], jobColorMatch_[i]});
    } else if (jobColorMatch_.size() == 1) {
      pairs.push_back({0, jobColorMatch_[0]});
    }
  }
  if (pairs.empty()) return std::nullopt;

  std::map<std::string, double> share;        // slot -> its filaments' amount
  std::map<std::string, size_t> firstOfSlot;  // slot -> the first filament it feeds
  for (const auto& p : pairs) firstOfSlot.emplace(p.Slot, p.Filament);
  auto shareBy = [&](const std::vector<double>& amounts) {
    share.clear();
    double sum = 0;
    for (const auto& p : pairs) {
      if (p.Filament >= amounts.size()) return false;
      const double a = std::isfinite(amounts[p.Filament]) && amounts[p.Filament] > 0 ? amounts[p.Filament] : 0;
      share[p.Slot] += a;
      sum += a;
    }
    return std::isfinite(sum) && sum > 0;
  };
  if (!(f && (shareBy(f->Weights) || shareBy(f->Millimetres)))) {
    if (firstOfSlot.size() != 1) return std::nullopt;
    share = {{firstOfSlot.begin()->first, 1.0}};
  }
  double sum = 0;
  for (const auto& [slot, a] : share) sum += a;

  Record list = Record::array();
  int64_t index = 1;
  for (const auto& [slot, a] : share) {
    if (a <= 0) continue;
    JobFilament e;
    e.Index = index++;
    e.Slot = slot;
    e.Grams = roundHalfUp(a * total / sum, 100);
    const CfsSlot* s = slotLocked(slot);
    // A slot the table does not hold takes the colour and material the file gives its filament.
    const size_t i = firstOfSlot[slot];
    std::string color, material;
    if (s) {
      color = s->Color;
      material = s->Material;
    } else if (f) {
      if (i < f->Colors.size()) color = f->Colors[i];
      if (i < f->Materials.size()) material = f->Materials[i];
    }
    e.ColorHex = std::move(color);
    e.Material = std::move(material);
    list.push_back(e.ToRecord());
  }
  return list;
}

double CrealityMonitor::usedGramsLocked() {
  double mm = finiteOf(state_, "usedMaterialLength");
  if (mm <= 0 && numberOf(state_, "printProgress") >= 100) {
    const double* h = historyMM_.Find(getString(state_, "printFileName"));
    mm = h ? *h : 0;
  }
  if (mm <= 0) return 0;
  const double r = 0.5 * p_.Diameter / 10;  // cm
  const double g = r * (kPi * r) * (mm / 10) * p_.Density;
  return std::isfinite(g) ? g : 0;
}

// The grams of a job whose use was not measured, from the file's estimate: all of it once
// finished; a stopped or failed job only the part its last progress reached.
double CrealityMonitor::estimateGramsLocked() {
  const CrealityJobFile* f = files_.Find(fileLocked());
  if (!f || !f->Estimate) return 0;
  switch (intOf(state_, "state")) {
    case 2: return *f->Estimate;
    case 4: {
      double progress = jobProgress_;
      if (progress <= 0) progress = std::clamp(finiteOf(state_, "printProgress"), 0.0, 100.0);
      return *f->Estimate * progress / 100;
    }
    default: return 0;
  }
}

// ---- Records and events -------------------------------------------------------------------

std::string CrealityMonitor::fileLocked() { return std::string(baseName(getString(state_, "printFileName"))); }

Record CrealityMonitor::jobLocked() {
  const double g = roundHalfUp(usedGramsLocked(), 100);
  // Slots marked in use while printing win; else the file's match splits what was used, or what
  // the file says was used when nothing was measured.
  std::optional<Record> perSlot = cfsFilamentsLocked(g);
  if (!perSlot) perSlot = matchedFilamentsLocked(g > 0 ? g : roundHalfUp(estimateGramsLocked(), 100));
  const std::string base = fileLocked();
  JobRecord j;
  j.Name = base;
  j.Status = jobStatus(intOf(state_, "state"));
  j.Progress = finiteOf(state_, "printProgress");
  j.UsedGrams = g;
  const CrealityJobFile* file = files_.Find(base);
  j.EstimatedGrams = file && file->Estimate ? *file->Estimate : 0.0;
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
  // On the monotonic clock: setting the system clock neither stalls nor floods the live job.
  const auto every = relay ? std::chrono::duration_cast<MonoClock::duration>(opt_.LiveEveryRelay)
                           : std::chrono::duration_cast<MonoClock::duration>(opt_.LiveEvery);
  const MonoTime t = monoNow();
  if ((underWay(st) && (changed || !lastLive_ || t - *lastLive_ > every)) || (changed && (st == 2 || st == 4))) {
    lastLive_ = t;
    if (hub_) hub_->UpdateLiveJob(p_.ID, p_.Name, liveJobLocked());
  }

  if (!prev_) prev_ = Prev{};
  prev_->State = st;
  prev_->MaterialStatus = s;
  prev_->ErrCode = code;
  const std::string* f = textOf(state_, "printFileName");
  if (!f) prev_->File.clear();
  else if (*f != prev_->File) prev_->File = *f;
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
  if (!perSlot) perSlot = matchedFilamentsLocked(g);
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
