#include "devices/creality/creality_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"

namespace tavlo {
namespace {

constexpr int kMaxDepth = 64;  // deeper messages are dropped unread
constexpr double kPi = 3.141592653589793;
constexpr double kLongestPollSeconds = 86400;
// The longest box-only message kept to be recognised when it comes again.
constexpr size_t kMaxKeptBoxsText = 64 * 1024;
constexpr size_t kMaxPrintIdBytes = 64;
// A run's history entry may say it started a moment before the start the printer gives the run;
// no earlier run of the file can have begun so shortly before it.
constexpr int64_t kHistoryStartSlack = 2;
// Between a run's start on the printer's clock and the moment this hub saw it: a poll period,
// and some difference between the two clocks.
constexpr int64_t kSeenStartSlack = 60;
// What one remembered run may restore: slots and slot names of a printer's size.
constexpr size_t kMaxRememberedSlots = 64;
constexpr size_t kMaxSlotIdBytes = 16;

constexpr std::string_view kReqHistory = R"({"method":"get","params":{"reqHistory":1}})";

// The state members a message may carry, in the order they are taken.
constexpr const char* kStateNames[] = {"printFileName",  "printProgress", "printJobTime",       "printLeftTime",
                                       "state",          "deviceState",   "usedMaterialLength", "materialStatus",
                                       "err",            "hostname",      "printStartTime",     "printId"};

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

// The run's start as the printer gives it ("printStartTime"), 0 when none.
int64_t runStartOf(const Record& st) {
  const int64_t v = intOf(st, "printStartTime");
  return v > 0 ? v : 0;
}

// The printer's name of the run ("printId", text or number), "" when none.
std::string printIdOf(const Record& st) {
  const Record* v = member(st, "printId");
  if (!v) return "";
  if (v->is_string()) {
    std::string_view s = trim(v->get_ref<const std::string&>());
    return s.size() <= kMaxPrintIdBytes ? std::string(s) : "";
  }
  if (!v->is_number()) return "";
  const int64_t n = truncNum(*v);
  return n > 0 ? std::to_string(n) : "";
}

std::string fileOf(const Record& st) { return std::string(baseName(getString(st, "printFileName"))); }

std::chrono::nanoseconds period(double seconds, std::chrono::nanoseconds fallback) {
  if (!std::isfinite(seconds) || seconds <= 0) return fallback;
  if (seconds > kLongestPollSeconds) seconds = kLongestPollSeconds;
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

CrealityOptions withReadTimeout(CrealityOptions opt) {
  opt.Link.ReadTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(opt.PollIdle) + opt.ReadGrace;
  return opt;
}

// A slot id as the monitor makes them: a short decimal or the external holder's.
bool plausibleSlotID(const std::string& id) {
  if (id == kExternalSlotID) return true;
  if (id.empty() || id.size() > kMaxSlotIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

CrealityMonitor::CrealityMonitor(PrinterInfo p, EventSink* hub, CrealityOptions opt)
    : opt_(withReadTimeout(std::move(opt))),
      hub_(hub),
      jobs_(opt_.Jobs),
      p_(std::move(p)),
      finishTimer_(Runtime::Instance().Io()),
      camera_(opt_.Camera) {
  MutexLock lk(mu_);
  if (jobs_) remembered_ = jobs_->Get(p_.Key());
}

CrealityMonitor::~CrealityMonitor() { Stop(); }

std::shared_ptr<Monitor> newCrealityMonitor(const PrinterInfo& p, EventSink* hub, double pollActiveSeconds,
                                            double pollIdleSeconds, JobMemory* jobs) {
  CrealityOptions o;
  o.PollActive = period(pollActiveSeconds, o.PollActive);
  o.PollIdle = period(pollIdleSeconds, o.PollIdle);
  o.Jobs = jobs;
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
    link_ = opt_.MakeLink ? opt_.MakeLink(p_.IP, weak_from_this(), opt_.Link)
                          : newCrealityLink(p_.IP, weak_from_this(), opt_.Link);
    link = link_;
  }
  link->Start();
}

void CrealityMonitor::Stop() {
  std::shared_ptr<CrealityLink> link;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    // A finish still waiting for the history goes out with what is known: a monitor that stops
    // may never be made again for this printer.
    if (pending_) resolvePendingLocked();
    stopped_ = true;
    connected_ = false;
    open_ = false;
    finishTimer_.cancel();
    link = link_;
  }
  stateCv_.SignalAll();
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
    ++sessions_;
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

bool CrealityMonitor::showsLocked(const std::string& action) {
  if (!member(state_, "state")) return false;
  const int64_t st = intOf(state_, "state");
  if (action == "pause") return st == 3 || st == 5;
  if (action == "resume") return st == 1;
  return !underWay(st);  // stop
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
  Result<> r = link->SendAndWait(msg.dump(), opt_.CommandTimeout);
  if (r || r.error().Code != kCrealityWriteInFlight) return r;
  // The message had gone out when the wait ended, only its write had not finished: the printer
  // may well be carrying it out. Its state says whether it did.
  MutexLock lk(mu_);
  const bool shown = stateCv_.WaitFor(mu_, opt_.CommandConfirm,
                                      [&]() REQUIRES(mu_) { return stopped_ || showsLocked(action); });
  if (shown && !stopped_) return {};
  return fail("komut gönderildi, yazıcı yanıt vermedi", kCrealityCommandUnanswered);
}

// ---- Messages -----------------------------------------------------------------------------

void CrealityMonitor::handleText(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text.empty() || text == "ok") return;
  {
    // The box data the printer sends on every third poll is mostly the same text: applied again it
    // changes nothing, so it is not parsed again. A run under way that has no colour match yet
    // reads the one the text names.
    MutexLock lk(mu_);
    if (!boxsText_.empty() && text == boxsText_ && !(boxsTextMatch_ && jobColorMatch_.empty() && printingLocked())) {
      if (stopped_) return;
      lastSeen_ = now();
      sendSlotsIfChangedLocked();
      checkPendingLocked();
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

  if (const Record* list = member(msg, "historyList"); list && list->is_array()) readHistoryLocked(*list);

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
    bool names = false;
    if (const Record* cm = member(*boxs, "colorMatch"); cm && cm->is_array() && !cm->empty()) {
      const Record* enable = member(*boxs, "enable");
      names = !(enable && truncNum(*enable) == 1);
    }
    // The message is dropped afterwards: its box object is taken, not copied.
    boxsRaw_ = std::make_shared<const Record>(std::move(*boxs));
    applyCFSLocked(std::move(table));
    sendSlotsIfChangedLocked();
    if (msg.size() == 1 && text.size() <= kMaxKeptBoxsText) {
      boxsText_.assign(text);
      boxsTextMatch_ = names;
    } else {
      boxsText_.clear();
    }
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
  if (any) {
    const RunChange change = trackRunLocked();
    trackSlotUsageLocked(change == RunChange::kBegan);
    detectLocked(change == RunChange::kFinished);
    stateCv_.SignalAll();
  }
  checkPendingLocked();
  rememberRunLocked();
}

void CrealityMonitor::readHistoryLocked(const Record& list) {
  ++historyReads_;
  // The newest entry of each file counts: a printer lists every earlier print of it too.
  std::vector<std::pair<const std::string*, HistoryEntry>> entries;
  std::map<std::string_view, size_t> at;
  for (const Record& h : list) {
    if (!h.is_object()) continue;
    const Record* used = member(h, "usagematerial");
    const std::string* file = textOf(h, "filename");
    if (!used || !file || file->empty() || file->size() > kMaxNameBytes) continue;
    auto [mm, ok] = num(*used);
    if (!ok || !std::isfinite(mm) || mm <= 0) continue;
    const int64_t start = intOf(h, "starttime");
    HistoryEntry e{mm, start > 0 ? start : 0};
    auto [it, fresh] = at.try_emplace(*file, entries.size());
    if (fresh) {
      entries.emplace_back(file, e);
    } else if (entries[it->second].second.Start <= e.Start) {
      entries[it->second].second = e;  // of two entries alike, the later one, as listed
    }
  }
  for (const auto& [file, e] : entries) history_.Put(*file, e, 0);
}

// ---- Runs ---------------------------------------------------------------------------------

bool CrealityMonitor::printingLocked() { return member(state_, "state") && underWay(intOf(state_, "state")); }

bool CrealityMonitor::sameRunLocked(const Run& r) {
  const std::string* f = textOf(state_, "printFileName");
  if ((f ? *f : std::string()) != r.File) return false;
  // A start or id the state still holds from the run before names no run.
  int64_t start = runStartOf(state_);
  if (start == r.StaleStart) start = 0;
  if (start && r.Start && start != r.Start) return false;
  std::string id = printIdOf(state_);
  if (id == r.StaleId) id.clear();
  if (!id.empty() && !r.PrintId.empty() && id != r.PrintId) return false;
  return true;
}

CrealityMonitor::RunChange CrealityMonitor::trackRunLocked() {
  // Nothing is concluded from a message before the printer has told its state.
  if (!member(state_, "state")) return RunChange::kNone;
  const int64_t st = intOf(state_, "state");

  if (remembered_) {
    // The first state since this monitor was made: is the printer still on (or done with) the run
    // the job memory kept?
    Record r = std::move(*remembered_);
    remembered_.reset();
    Run was;
    was.File = getString(r, "file");
    was.Start = std::max<int64_t>(intOf(r, "start"), 0);
    was.PrintId = getString(r, "printId").substr(0, kMaxPrintIdBytes);
    was.SeenStart = std::max<int64_t>(intOf(r, "seenStart"), 0);
    was.Open = true;
    if ((underWay(st) || st == 2) && sameRunLocked(was)) {
      was.Session = sessions_;
      run_ = std::move(was);
      applyRememberedLocked(r);
      if (st == 2) {
        run_->Open = false;
        return RunChange::kFinished;
      }
      return RunChange::kNone;
    }
    if (jobs_) jobs_->Clear(p_.Key());
  }

  if (underWay(st)) {
    const int64_t start = runStartOf(state_);
    const std::string id = printIdOf(state_);
    if (run_ && sameRunLocked(*run_)) {
      if (run_->Open || run_->Named()) {
        // The same run: still under way, or seen under way again (a flickering report).
        if (!run_->Open && pending_) resolvePendingLocked();
        run_->Open = true;
        run_->Session = sessions_;
        if (!run_->Start && start && start != run_->StaleStart) run_->Start = start;
        if (run_->PrintId.empty() && !id.empty() && id != run_->StaleId) run_->PrintId = id;
        return RunChange::kNone;
      }
    }
    // Another run begins (or the first one this monitor sees). A finish still waiting goes out
    // first, with the run it belongs to.
    if (pending_) resolvePendingLocked();
    Run r;
    const std::string* f = textOf(state_, "printFileName");
    r.File = f ? *f : "";
    if (run_) {
      r.StaleStart = run_->Start ? run_->Start : run_->StaleStart;
      r.StaleId = !run_->PrintId.empty() ? run_->PrintId : run_->StaleId;
    }
    r.Start = start != r.StaleStart ? start : 0;
    r.PrintId = id != r.StaleId ? id : "";
    r.SeenStart = prev_ ? unixSeconds(now()) : 0;
    r.Open = true;
    r.Session = sessions_;
    r.HistoryBefore = historyReads_ > 0;
    if (const HistoryEntry* h = history_.Find(r.File)) r.HistoryBaseline = h->MM;
    run_ = std::move(r);
    return RunChange::kBegan;
  }

  if (run_ && run_->Open) {
    run_->Open = false;
    // Straight from printing or paused within one session, a finish needs no more proof than it
    // ever did; across a gap (a new session, a restart) the file and start must match.
    const bool straight = prev_ && underWay(prev_->State) && run_->Session == sessions_;
    if (st == 2 && (straight || sameRunLocked(*run_))) return RunChange::kFinished;
    // Stopped, failed or gone: nothing is raised for it, and nothing is left to remember.
    if (jobs_) jobs_->Clear(p_.Key());
  }
  return RunChange::kNone;
}

void CrealityMonitor::applyRememberedLocked(const Record& r) {
  lastUsedMM_ = std::max(finiteOf(r, "usedMM"), 0.0);
  jobProgress_ = std::clamp(finiteOf(r, "progress"), 0.0, 100.0);
  slotMM_.clear();
  if (const Record* mm = member(r, "slotMM"); mm && mm->is_object()) {
    for (auto it = mm->begin(); it != mm->end() && slotMM_.size() < kMaxRememberedSlots; ++it) {
      auto [v, ok] = num(*it);
      if (ok && std::isfinite(v) && v > 0 && plausibleSlotID(it.key())) slotMM_[it.key()] = v;
    }
  }
  jobSelected_.clear();
  if (const Record* sel = member(r, "selected"); sel && sel->is_array()) {
    for (const Record& s : *sel) {
      if (jobSelected_.size() >= kMaxRememberedSlots) break;
      if (s.is_string() && plausibleSlotID(s.get<std::string>())) jobSelected_.insert(s.get<std::string>());
    }
  }
  // A colour match read since the start (the box information came first) is newer.
  if (const Record* cm = member(r, "colorMatch"); cm && cm->is_array() && jobColorMatch_.empty()) {
    for (const Record& s : *cm) {
      if (jobColorMatch_.size() >= kMaxFileFilaments) break;
      if (s.is_string() && plausibleSlotID(s.get<std::string>())) jobColorMatch_.push_back(s.get<std::string>());
    }
  }
  // What the file list said of the file, until the printer says it again.
  const std::string base = fileOf(state_);
  if (const Record* entry = member(r, "fileEntry"); entry && !files_.Find(base)) {
    if (auto file = crealityJobFile(*entry, kMaxNameBytes); file && file->first == base) {
      const size_t bytes = file->second.Bytes();
      files_.Put(file->first, std::move(file->second), bytes);
    }
  }
}

void CrealityMonitor::rememberRunLocked() {
  if (!jobs_ || !run_ || !run_->Open) return;
  Record r = {{"file", run_->File}, {"usedMM", lastUsedMM_}, {"progress", jobProgress_}};
  if (run_->Start) r["start"] = run_->Start;
  if (!run_->PrintId.empty()) r["printId"] = run_->PrintId;
  if (run_->SeenStart) r["seenStart"] = run_->SeenStart;
  if (!slotMM_.empty()) r["slotMM"] = slotMM_;
  if (!jobSelected_.empty()) r["selected"] = jobSelected_;
  if (!jobColorMatch_.empty()) r["colorMatch"] = jobColorMatch_;
  const std::string base = fileOf(state_);
  if (const CrealityJobFile* f = files_.Find(base)) r["fileEntry"] = crealityJobFileEntry(base, *f);
  jobs_->Put(p_.Key(), r);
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
      // Only a slot marked in use while the run prints has its millimetres counted: a slot
      // selected once while idle is no slot of the run.
      if (printingLocked() && jobSelected_.size() < kMaxRememberedSlots) jobSelected_.insert(id);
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
// "enable" 0; otherwise it lists every slot of the box, with "enable" 1. A box message that comes
// before the printer told its state (a hub started mid-job) counts as the run's.
void CrealityMonitor::noteColorMatchLocked(const Record& boxsInfo) {
  if (member(state_, "state") && !underWay(intOf(state_, "state"))) return;
  const Record* list = member(boxsInfo, "colorMatch");
  if (!list) return;
  if (const Record* enable = member(boxsInfo, "enable"); enable && truncNum(*enable) == 1) return;
  std::vector<std::string> slots = crealityColorMatch(*list);
  if (!slots.empty()) jobColorMatch_ = std::move(slots);
}

void CrealityMonitor::trackSlotUsageLocked(bool began) {
  // A run that began after an earlier state starts its bookings afresh; the first run a monitor
  // sees keeps what box messages before the first state said of it.
  if (began && prev_) {
    slotMM_.clear();
    jobSelected_.clear();
    lastUsedMM_ = 0;
    jobColorMatch_.clear();
    jobProgress_ = 0;
    boxsText_.clear();  // the new job's box information is read even when its text repeats
  }
  if (printingLocked()) {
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
  for (const auto& [id, mm] : slotMM_) {
    if (jobSelected_.contains(id)) sum += mm;
  }
  if (!std::isfinite(sum) || sum <= 0 || !(total > 0)) return std::nullopt;
  Record list = Record::array();
  int64_t index = 1;
  for (const auto& [id, mm] : slotMM_) {
    if (!jobSelected_.contains(id) || !(mm > 0)) continue;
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
std::optional<Record> CrealityMonitor::matchedFilamentsLocked(const Record& st, double total) {
  if (!(total > 0) || !std::isfinite(total)) return std::nullopt;
  const CrealityJobFile* f = files_.Find(fileOf(st));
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

// The newest history entry of the state's file when it belongs to the current (or last) run:
// newer than the run's start, or, for entries without a start, changed since the run began.
const CrealityMonitor::HistoryEntry* CrealityMonitor::runHistoryLocked(const Record& st) {
  const HistoryEntry* h = history_.Find(getString(st, "printFileName"));
  if (!h || !run_) return nullptr;
  if (h->Start > 0) {
    if (run_->Start > 0) return h->Start + kHistoryStartSlack >= run_->Start ? h : nullptr;
    if (run_->SeenStart > 0) {
      const int64_t slack = kSeenStartSlack + std::chrono::duration_cast<std::chrono::seconds>(opt_.PollIdle).count();
      return h->Start + slack >= run_->SeenStart ? h : nullptr;
    }
    return nullptr;
  }
  if (!run_->HistoryBefore) return nullptr;
  return !run_->HistoryBaseline || h->MM != *run_->HistoryBaseline ? h : nullptr;
}

double CrealityMonitor::usedGramsLocked(const Record& st) {
  double mm = finiteOf(st, "usedMaterialLength");
  if (mm <= 0 && (numberOf(st, "printProgress") >= 100 || intOf(st, "state") == 2)) {
    const HistoryEntry* h = runHistoryLocked(st);
    mm = h ? h->MM : 0;
  }
  if (mm <= 0) return 0;
  const double r = 0.5 * p_.Diameter / 10;  // cm
  const double g = r * (kPi * r) * (mm / 10) * p_.Density;
  return std::isfinite(g) ? g : 0;
}

// The grams of a job whose use was not measured, from the file's estimate: all of it once
// finished; a stopped or failed job only the part its last progress reached.
double CrealityMonitor::estimateGramsLocked(const Record& st) {
  const CrealityJobFile* f = files_.Find(fileOf(st));
  if (!f || !f->Estimate) return 0;
  switch (intOf(st, "state")) {
    case 2: return *f->Estimate;
    case 4: {
      double progress = jobProgress_;
      if (progress <= 0) progress = std::clamp(finiteOf(st, "printProgress"), 0.0, 100.0);
      return *f->Estimate * progress / 100;
    }
    default: return 0;
  }
}

CrealityMonitor::Split CrealityMonitor::splitLocked(const Record& st) {
  Split s;
  s.Grams = roundHalfUp(usedGramsLocked(st), 100);
  // Slots marked in use while printing win; else the file's match splits what was used, or what
  // the file says was used when nothing was measured.
  s.PerSlot = cfsFilamentsLocked(s.Grams);
  if (!s.PerSlot) s.PerSlot = matchedFilamentsLocked(st, s.Grams > 0 ? s.Grams : roundHalfUp(estimateGramsLocked(st), 100));
  return s;
}

// ---- Records and events -------------------------------------------------------------------

Record CrealityMonitor::jobLocked(const Record& st) {
  Split split = splitLocked(st);
  const std::string base = fileOf(st);
  JobRecord j;
  j.Name = base;
  j.Status = jobStatus(intOf(st, "state"));
  j.Progress = finiteOf(st, "printProgress");
  j.UsedGrams = split.Grams;
  const CrealityJobFile* file = files_.Find(base);
  j.EstimatedGrams = file && file->Estimate ? *file->Estimate : 0.0;
  if (!split.PerSlot && split.Grams > 0) {
    JobFilament main;
    main.Index = 1;
    main.Grams = split.Grams;
    main.Slot = "main";
    j.Filaments.push_back(std::move(main));
  }
  j.PrintSeconds = intOf(st, "printJobTime");
  j.RemainingMinutes = intOf(st, "printLeftTime") / 60;
  Record r = j.ToRecord();
  if (split.PerSlot) r["filaments"] = std::move(*split.PerSlot);
  return r;
}

Record CrealityMonitor::liveJobLocked(const Record& st) {
  Record r = jobLocked(st);
  if (boxsRaw_) r["boxsInfo"] = *boxsRaw_;
  return r;
}

// The run's name where the printer gives one (so two prints of one file never share a key and
// the same print seen again does), else the whole minutes of its job time.
std::string CrealityMonitor::finishKeyLocked(const Record& st) {
  std::string key = p_.Key() + "|finish|" + getString(st, "printFileName") + "|";
  if (run_ && run_->Start > 0) return key + "start:" + std::to_string(run_->Start);
  if (run_ && !run_->PrintId.empty()) return key + "id:" + run_->PrintId;
  return key + std::to_string(static_cast<long long>(intOf(st, "printJobTime") / 60));
}

bool CrealityMonitor::finishReadyLocked(const Record& st) {
  if (finiteOf(st, "usedMaterialLength") > 0) return true;
  const HistoryEntry* h = runHistoryLocked(st);
  return h && h->MM > 0;
}

void CrealityMonitor::finishLocked() {
  pending_ = PendingFinish{state_, monoNow() + opt_.FinishWait};
  if (finishReadyLocked(pending_->State)) {
    resolvePendingLocked();
    return;
  }
  // The length was not reported: the run's own history entry gives it, once the printer has
  // written it.
  askHistoryLocked();
  armFinishTimerLocked();
}

void CrealityMonitor::checkPendingLocked() {
  if (!pending_) return;
  if (finishReadyLocked(pending_->State) || monoNow() >= pending_->Deadline) resolvePendingLocked();
}

void CrealityMonitor::askHistoryLocked() {
  if (link_ && open_) link_->Send(std::string(kReqHistory));
}

void CrealityMonitor::armFinishTimerLocked() {
  if (stopped_) return;
  finishTimer_.expires_after(opt_.FinishAskEvery);
  finishTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onFinishTimer();
  });
}

void CrealityMonitor::onFinishTimer() {
  MutexLock lk(mu_);
  if (stopped_ || !pending_) return;
  if (monoNow() >= pending_->Deadline) {
    resolvePendingLocked();
    return;
  }
  askHistoryLocked();
  armFinishTimerLocked();
}

void CrealityMonitor::resolvePendingLocked() {
  PendingFinish f = std::move(*pending_);
  pending_.reset();
  finishTimer_.cancel();
  Record job = jobLocked(f.State);
  double g = getNum(job, "usedGrams");
  if (g == 0) g = getNum(job, "estimatedGrams");
  Event e;
  e.Type = "print_finished";
  e.PrinterID = p_.ID;
  e.PrinterName = p_.Name;
  e.Body = finishBody(fileOf(f.State), g);
  e.DedupKey = finishKeyLocked(f.State);
  e.Job = std::move(job);
  if (hub_) {
    hub_->Emit(std::move(e));
    hub_->UpdateLiveJob(p_.ID, p_.Name, liveJobLocked(f.State));
  }
  // Raised: a hub started again must not raise it a second time.
  if (jobs_ && !(run_ && run_->Open)) jobs_->Clear(p_.Key());
}

void CrealityMonitor::detectLocked(bool finished) {
  // Names are only needed for events, which are rare: made when one is.
  auto key = [&]() REQUIRES(mu_) { return p_.Key(); };
  auto file = [&]() REQUIRES(mu_) { return getString(state_, "printFileName"); };
  auto base = [&]() REQUIRES(mu_) { return fileOf(state_); };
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

  // A run seen under way (also before a reconnect, or by the hub before it started again) and
  // now seen finished, whatever states were missed between.
  if (finished) finishLocked();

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
  s.File = fileOf(state_);
  s.Grams = roundHalfUp(usedGramsLocked(state_), 10);
  // The same split as the job record's.
  Split split = splitLocked(state_);
  if (!split.PerSlot && s.Grams > 0) s.Filaments.push_back({"", "", s.Grams});
  if (cfs_) {
    for (const auto& [id, slot] : *cfs_) {
      if (slot.Present && !slot.Color.empty()) s.Colors.push_back(slot.Color);
    }
  }
  s.LastSeen = lastSeen_ == kZeroTime ? 0 : unixSeconds(lastSeen_);
  Record r = s.ToRecord();
  if (split.PerSlot) r["filaments"] = std::move(*split.PerSlot);
  return r;
}

}  // namespace tavlo
