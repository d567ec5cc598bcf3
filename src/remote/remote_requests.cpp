#include "remote/remote_requests.h"

#include "base/log.h"
#include "cloud/account_docs.h"
#include "cloud/firebase.h"
#include "remote/jpeg_fit.h"
#include "remote/remote_commands.h"

namespace tavlo {
namespace {

TimePoint timeOf(const Record& doc, const char* key) {
  const Record* v = member(doc, key);
  return v ? parseTime(*v) : kZeroTime;
}

}  // namespace

RemoteRequests::RemoteRequests(RelayBackend* hub, RemoteRequestsOptions opt) : hub_(hub), opt_(opt) {}

RemoteRequests::~RemoteRequests() { Stop(); }

void RemoteRequests::Start() {
  PeriodicOptions po;
  po.First = std::chrono::milliseconds(0);
  po.Interval = [this] { return next_; };
  task_ = std::make_unique<PeriodicTask>(po, [this] { next_ = Turn(); });
  task_->Start();
}

void RemoteRequests::Stop() {
  if (task_) task_->Stop();
  task_.reset();
}

std::chrono::milliseconds RemoteRequests::Turn() {
  Firebase& fb = hub_->Account();
  if (hub_->DevMode() || !fb.SignedIn()) return opt_.Idle;
  TimePoint t = now();
  std::string uid = fb.UID();
  std::string base = docs::userPath(uid);
  if (base.empty()) return opt_.Idle;
  bool read = t - lastWakeRead_ > opt_.WakeRead || (t < wakeEnd_ && t - lastWakeRead_ > opt_.WakeReadOpen);
  if (read) {
    auto doc = fb.GetDocument(docs::hubWakePath(uid));
    lastWakeRead_ = t;
    if (doc && *doc) wakeEnd_ = timeOf(**doc, docs::field::kUntil);
  }
  if (t > wakeEnd_) {
    for (const auto& id : liveImages_) (void)fb.DeleteDocument(docs::camImagePath(uid, id));
    liveImages_.clear();
    return opt_.Idle;
  }
  ProcessCommands(base);
  ProcessCamera(base);
  return opt_.Pass;
}

void RemoteRequests::ProcessCommands(const std::string& base) {
  Firebase& fb = hub_->Account();
  auto list = fb.QueryEqual(base, docs::kMeta,
                            {{docs::field::kKind, docs::kKindCommand}, {docs::field::kStatus, docs::kStatusPending}});
  if (!list) return;
  std::string deviceID = hub_->CurrentSettings().DeviceId;
  for (const Record& req : *list) {
    std::string id = getString(req, "_id");
    docs::CommandResultDoc res;
    res.PrinterId = getString(req, docs::field::kPrinterId);
    res.Action = getString(req, docs::field::kAction);
    res.CreatedAt = timeOf(req, docs::field::kCreatedAt);
    res.DoneAt = now();
    res.HubId = deviceID;
    // A request without a readable time counts as very old.
    if (res.CreatedAt != kZeroTime && res.DoneAt - res.CreatedAt <= opt_.CommandMaxAge) {
      res.Error = runCommand(*hub_, res.PrinterId, res.Action);
    } else {
      res.Error = kCmdExpired;
    }
    res.Status = res.Error.empty() ? docs::kStatusDone : docs::kStatusFailed;
    std::string path = docs::metaDocPath(fb.UID(), id);
    Result<> w = path.empty() ? fail("geçersiz belge kimliği") : fb.SetDocument(path, res.ToRecord());
    if (!w) logf("Uzaktan komut sonucu yazılamadı: %s", w.error().Message.c_str());
  }
}

void RemoteRequests::ProcessCamera(const std::string& base) {
  Firebase& fb = hub_->Account();
  auto list = fb.QueryEqual(base, docs::kMeta, {{docs::field::kKind, docs::kKindCamera}});
  if (!list) return;
  std::string uid = fb.UID();
  bool disabled = hub_->CurrentSettings().DisableRemoteCamera;
  std::set<std::string> wanted;
  for (const Record& req : *list) {
    std::string printerID = getString(req, docs::field::kPrinterId);
    TimePoint t = now();
    if (printerID.empty() || disabled || t > timeOf(req, docs::field::kUntil)) continue;
    std::string path = docs::camImagePath(uid, printerID);
    if (path.empty()) continue;  // an id that cannot name a document gets no image
    wanted.insert(printerID);
    auto last = lastImage_.find(printerID);
    if (last != lastImage_.end() && t - last->second < opt_.ImageEvery) continue;
    lastImage_[printerID] = t;
    docs::CamImageDoc doc;
    doc.PrinterId = printerID;
    doc.At = t;
    if (std::shared_ptr<Monitor> m = hub_->MonitorFor(printerID); !m) {
      doc.Error = kCmdNotWatched;
    } else if (auto snap = m->Snapshot(); !snap) {
      doc.Error = snap.error().Message;
    } else if (auto fit = fitJPEG(*snap); !fit) {
      doc.Error = fit.error().Message;
    } else {
      doc.Jpeg = std::move(*fit);
    }
    if (fb.SetDocument(path, doc.ToRecord())) liveImages_.insert(printerID);
  }
  for (auto it = liveImages_.begin(); it != liveImages_.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    (void)fb.DeleteDocument(docs::camImagePath(uid, *it));
    it = liveImages_.erase(it);
  }
}

}  // namespace tavlo
