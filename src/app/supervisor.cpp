#include "app/supervisor.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/casefold.h"
#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "app/printers.h"
#include "app/relay_adapter.h"
#include "app/update.h"
#include "cloud/account_docs.h"
#include "cloud/event_hub.h"
#include "cloud/firebase.h"
#include "cloud/pair.h"
#include "devices/bambu/bambu_monitor.h"
#include "devices/bambu/bambu_share.h"
#include "devices/creality/creality_monitor.h"
#include "remote/relay.h"

namespace tavlo {
namespace {

// The most that is read of the development printer list.
constexpr size_t kDevPrintersFileLimit = 4 * 1024 * 1024;

// The program's monitors.
std::shared_ptr<Monitor> realMonitor(const PrinterInfo& p, EventSink* hub, const SettingsData& s, JobMemory* jobs,
                                     BambuShare* share) {
  if (p.Kind == "creality") return newCrealityMonitor(p, hub, s.PollActiveSeconds, s.PollIdleSeconds, jobs);
  BambuOptions opt;
  opt.Jobs = jobs;
  opt.Share = share;
  return newBambuMonitor(p, hub, std::move(opt));
}

constexpr std::string_view kBambuKeyPrefix = "bambu:";

}  // namespace

Supervisor::Supervisor(std::shared_ptr<Settings> settings, SupervisorOptions opt)
    : settings_(std::move(settings)), opt_(std::move(opt)) {
  SettingsData s = settings_->Get();
  jobs_ = std::make_unique<JobMemory>(opt_.JobsPath.empty() ? dataDir() + "/jobs_under_way.json" : opt_.JobsPath);
  // Tools reach the shared connection where they may reach the panel.
  BambuShareOptions so;
  so.Host = s.PanelHost;
  so.Folder = opt_.ShareFolder.empty() ? dataDir() + "/bambu_share" : opt_.ShareFolder;
  share_ = std::make_unique<BambuShare>(so);
  if (!opt_.MakeMonitor) {
    opt_.MakeMonitor = [jobs = jobs_.get(), share = share_.get()](const PrinterInfo& p, EventSink* hub,
                                                                  const SettingsData& st) {
      return realMonitor(p, hub, st, jobs, share);
    };
  }
  fb_ = std::make_unique<Firebase>();
  EventHubOptions ho;
  ho.RetryBase = opt_.EventRetryBase;
  hub_ = std::make_unique<EventHub>(fb_.get(), s.DeviceId, s.Language,
                                    opt_.SeenPath.empty() ? dataDir() + "/seen_events.json" : opt_.SeenPath, ho);
  relayAdapter_ = std::make_unique<RelayAdapter>(*this);
  relay_ = std::make_unique<Relay>(relayAdapter_.get(), monoNow(), opt_.Relay);
  hub_->SetRelay(relay_.get());
  update_ = std::make_unique<UpdateChecker>();
  pair_ = std::make_unique<Pairing>(
      s.DeviceId, hostName(), [this] { return fb_->SignedIn(); },
      [this](const std::string& token) { return SignInWithCustomToken(token); });
}

Supervisor::~Supervisor() {
  if (heartbeatTask_) heartbeatTask_->Stop();
  if (refreshTask_) refreshTask_->Stop();
  heartbeatTask_.reset();
  refreshTask_.reset();
  remote_.reset();
  {
    // Monitors ask the relay (through the event hub) whether it is up: they end before it goes.
    MutexLock lock(mu_);
    for (auto& [key, m] : monitors_) m->Stop();
    monitors_.clear();
  }
  share_->Stop();
  hub_->SetRelay(nullptr);
  relay_.reset();
  pair_.reset();
  update_.reset();
}

void Supervisor::Start() {
  ApplySharing();
  const char* devPath = std::getenv("TAVLO_DEV_PRINTERS_JSON");
  if (devPath && *devPath) {
    dev_ = true;
    std::vector<Record> docs;
    bool tooBig = false;
    auto text = readFileBounded(devPath, kDevPrintersFileLimit, &tooBig);
    if (tooBig) logf("TAVLO_DEV_PRINTERS_JSON çok büyük (en çok %zu bayt); okunmadı", kDevPrintersFileLimit);
    if (text && !tooBig) {
      Record list = Record::parse(*text, nullptr, false);
      if (list.is_array()) {
        for (auto& d : list) docs.push_back(std::move(d));
      }
    }
    Apply(buildPrinterList(docs, {}, {}));
  } else if (fb_->Restore()) {
    std::string uid = fb_->UID();
    settings_->Update([&](SettingsData& d) { d.Uid = uid; }, /*save=*/false);
    ReloadPrinters();
  } else {
    // The account did not answer: the stored sign-in is tried again until it does.
    restorePending_ = fb_->HasStoredSignIn();
  }
  // Ticks are measured from the first beat; a late one is not made up.
  heartbeatTask_ = std::make_unique<PeriodicTask>(
      PeriodicOptions{.First = opt_.HeartbeatFirst, .Every = opt_.HeartbeatEvery, .FixedRate = true},
      [this, name = hostName()] { heartbeat(name); });
  heartbeatTask_->Start();
  remote_ = std::make_unique<RemoteRequests>(relayAdapter_.get(), opt_.Remote);
  remote_->Start();
  relay_->Start();
  update_->Start();
  refreshTask_ = std::make_unique<PeriodicTask>(
      PeriodicOptions{.First = nextRefresh(), .Interval = [this] { return nextRefresh(); }}, [this] { refresh(); });
  refreshTask_->Start();
}

std::chrono::milliseconds Supervisor::nextRefresh() {
  const bool waiting = restorePending_ || (fb_->SignedIn() && !dev_ && !listRead_);
  if (!waiting) {
    failures_ = 0;
    return opt_.RefreshEvery;
  }
  const int n = std::min(failures_.load(), 10);
  return std::min(opt_.RetryFirst * (1 << n), opt_.RetryMax);
}

void Supervisor::refresh() {
  if (dev_) return;
  if (!fb_->SignedIn() && restorePending_) {
    if (!fb_->Restore()) {
      restorePending_ = fb_->HasStoredSignIn();
      ++failures_;
      return;
    }
    restorePending_ = false;
    std::string uid = fb_->UID();
    logf("Oturum geri yüklendi");
    settings_->Update([&](SettingsData& d) { d.Uid = uid; }, /*save=*/false);
    newAccountGeneration();
    relay_->AccountChanged();
  }
  if (!fb_->SignedIn()) return;
  if (reload()) {
    failures_ = 0;
  } else {
    ++failures_;
  }
}

void Supervisor::newAccountGeneration() {
  {
    MutexLock lock(mu_);
    ++accountGen_;
  }
  hub_->AccountChanged();
}

void Supervisor::heartbeat(const std::string& hostName) {
  if (dev_ || !fb_->SignedIn() || !relay_->UseFirestore()) return;
  docs::HubRecordDoc doc;
  doc.DeviceId = settings_->Get().DeviceId;
  doc.Name = hostName;
  doc.Version = TAVLO_VERSION;
  doc.Platform = "linux";
  doc.LastSeen = now();
  doc.PrinterIds = WatchedIDs();
  std::string path = docs::hubRecordPath(fb_->UID(), doc.DeviceId);
  if (path.empty()) return;
  if (auto r = fb_->SetDocument(path, doc.ToRecord()); !r) {
    logf("Hub kaydı yazılamadı: %s", r.error().Message.c_str());
  }
}

void Supervisor::Apply(const std::vector<PrinterInfo>& list) {
  std::string uid = fb_->UID();
  MutexLock lock(mu_);
  applyLocked(list, uid);
}

void Supervisor::applyLocked(const std::vector<PrinterInfo>& list, const std::string& uid) {
  SettingsData s = settings_->Get();
  std::map<std::string, PrinterInfo> wanted;
  for (const auto& p : list) wanted[p.Key()] = p;
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    auto w = wanted.find(it->first);
    PrinterInfo cur = it->second->Printer();
    if (w != wanted.end() && cur.IP == w->second.IP && cur.AccessCode == w->second.AccessCode) {
      ++it;
      continue;
    }
    it->second->Stop();
    it = monitors_.erase(it);
  }
  // From here on what the monitors raise belongs to this account (the ones stopped above can
  // raise nothing more).
  hub_->SetAccount(uid);
  for (const auto& [key, p] : wanted) {
    if (auto it = monitors_.find(key); it != monitors_.end()) {
      it->second->SetPrinter(p);
      continue;
    }
    std::shared_ptr<Monitor> m = opt_.MakeMonitor(p, hub_.get(), s);
    if (!m) continue;
    m->Start();
    monitors_[key] = std::move(m);
  }
  std::string names;
  for (const auto& p : list) names += (names.empty() ? "" : ", ") + p.Name;
  logf("İzlenen yazıcı: %d (%s)", static_cast<int>(monitors_.size()), names.c_str());
}

std::vector<std::string> Supervisor::WatchedIDs() {
  MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [key, m] : monitors_) ids.push_back(m->Printer().ID);
  return ids;
}

std::shared_ptr<Monitor> Supervisor::MonitorFor(const std::string& printerID) {
  MutexLock lock(mu_);
  for (const auto& [key, m] : monitors_) {
    if (equalFold(m->Printer().ID, printerID)) return m;
  }
  return nullptr;
}

std::pair<int, int> Supervisor::PrinterCounts() {
  MutexLock lock(mu_);
  int online = 0;
  for (const auto& [key, m] : monitors_) {
    Record sum = m->Summary();
    const Record* st = member(sum, "status");
    if (!(st && st->is_string() && st->get<std::string>() == "offline")) ++online;
  }
  return {static_cast<int>(monitors_.size()), online};
}

void Supervisor::ApplySharing() {
  std::set<std::string> serials;
  for (const std::string& key : settings_->Get().SharedPrinters) {
    if (key.starts_with(kBambuKeyPrefix)) serials.insert(key.substr(kBambuKeyPrefix.size()));
  }
  share_->SetShared(std::move(serials));
}

Record Supervisor::Status() {
  SettingsData s = settings_->Get();
  const std::set<std::string> shared(s.SharedPrinters.begin(), s.SharedPrinters.end());
  std::vector<Record> printers;
  {
    MutexLock lock(mu_);
    printers.reserve(monitors_.size());
    for (const auto& [key, m] : monitors_) {
      Record r = m->Summary();
      // The panel's switch of the shared connection, for the Bambu Lab printers.
      if (key.starts_with(kBambuKeyPrefix)) {
        r["shareKey"] = key;
        r["shared"] = shared.contains(key);
      }
      printers.push_back(std::move(r));
    }
  }
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(printers.size());
  for (size_t i = 0; i < printers.size(); ++i) order.emplace_back(toLower(getString(printers[i], "name")), i);
  std::sort(order.begin(), order.end());
  Record list = Record::array();
  for (const auto& [name, i] : order) list.push_back(std::move(printers[i]));

  Record events = Record::array();
  for (const Event& e : hub_->Recent()) {
    events.push_back({{"type", e.Type}, {"title", e.Title(s.Language)}, {"body", e.Body}, {"created", unixSeconds(e.Created)}});
  }
  std::string email = fb_->Email();
  if (email.empty()) email = s.Email;
  Record update = update_->OfferRecord();
  return Record{{"version", TAVLO_VERSION},
                {"signedIn", dev_ || fb_->SignedIn()},
                {"email", email},
                {"printers", std::move(list)},
                {"events", std::move(events)},
                {"update", update.is_object() ? update : Record(nullptr)},
                {"remote", {{"control", !s.DisableRemoteControl}, {"camera", !s.DisableRemoteCamera}}},
                {"share", share_->Status()}};
}

Result<> Supervisor::SignIn(const std::string& email, const std::string& password) {
  // The relay's connection belongs to the account it was made with: nothing of the next account
  // may travel on it. It is dialled again once the account client holds the new one. A list being
  // read meanwhile, for either account, is not installed.
  newAccountGeneration();
  relay_->AccountChanged();
  auto signedIn = fb_->SignIn(email, password);
  newAccountGeneration();
  relay_->AccountChanged();
  if (!signedIn) return signedIn;
  restorePending_ = false;
  std::string uid = fb_->UID();
  settings_->Update([&](SettingsData& d) {
    d.Email = email;
    d.Uid = uid;
  });
  ReloadPrinters();
  return {};
}

Result<> Supervisor::SignInWithCustomToken(const std::string& token) {
  newAccountGeneration();
  relay_->AccountChanged();
  auto signedIn = fb_->SignInWithCustomToken(token);
  newAccountGeneration();
  relay_->AccountChanged();
  if (!signedIn) return signedIn;
  restorePending_ = false;
  std::string email = fb_->Email(), uid = fb_->UID();
  settings_->Update([&](SettingsData& d) {
    d.Email = email;
    d.Uid = uid;
  });
  ReloadPrinters();
  return {};
}

void Supervisor::SignOut() {
  newAccountGeneration();
  relay_->AccountChanged();
  fb_->SignOut();
  restorePending_ = false;
  newAccountGeneration();
  relay_->AccountChanged();
  Apply({});
  settings_->Update([](SettingsData& d) { d.Uid.clear(); });
}

void Supervisor::ReloadPrinters() {
  if (reload()) failures_ = 0;
}

bool Supervisor::reload() {
  uint64_t gen = 0;
  {
    MutexLock lock(mu_);
    gen = accountGen_;
  }
  std::string uid = fb_->UID();
  std::string base = docs::userPath(uid);
  if (uid.empty() || base.empty()) return false;
  // A list that cannot be read (an error, or an answer that is not a list) keeps the one in use.
  auto printers = fb_->QueryWhere(base, "printers", Record{{"isInFarm", true}, {"isMonitored", true}}, docs::kPrinterQueryLimit);
  if (!printers) {
    logf("Yazıcı listesi alınamadı: %s", printers.error().Message.c_str());
    listRead_ = false;
    return false;
  }
  auto collect = [&](const std::vector<Record>& docs, const char* field, auto pathOf) {
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& d : docs) {
      std::string id = getString(d, field);
      if (id.empty()) continue;
      std::string path = pathOf(uid, id);
      if (!path.empty() && seen.insert(path).second) paths.push_back(path);
    }
    return paths;
  };
  std::vector<Record> spools, types;
  if (auto r = fb_->GetDocuments(collect(*printers, "loadedSpoolId", docs::spoolPath)); r) spools = std::move(*r);
  if (auto r = fb_->GetDocuments(collect(spools, "filamentTypeId", docs::filamentTypePath)); r) types = std::move(*r);
  std::vector<PrinterInfo> list = buildPrinterList(*printers, types, spools);
  {
    MutexLock lock(mu_);
    // Read for an account that is gone (signed out, or another signed in meanwhile).
    if (gen != accountGen_) return true;
    applyLocked(list, uid);
  }
  listRead_ = true;
  relay_->SendBeat();
  return true;
}

}  // namespace tavlo
