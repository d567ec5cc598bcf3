#include "remote/remote_requests.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "base/log.h"
#include "camera/camera_call.h"
#include "cloud/account_docs.h"
#include "cloud/firebase.h"
#include "remote/jpeg_fit.h"
#include "remote/remote_commands.h"

namespace tavlo {
namespace {

// The user of a base path "users/U": the requests read under it are answered under it, also
// when the account changes meanwhile (the document client then refuses to write them).
std::string userOf(const std::string& base) {
  constexpr std::string_view kPrefix = "users/";
  return base.starts_with(kPrefix) ? base.substr(kPrefix.size()) : std::string();
}

// A missing member gives kZeroTime, which callers take as long past: the wake window is closed, a
// command is expired and a camera request is over.
TimePoint timeOf(const Record& doc, const char* key) {
  const Record* v = member(doc, key);
  return v ? parseTime(*v) : kZeroTime;
}

// Runs a pass of the loop from a plain thread (a test's) and waits for it.
template <class T>
T runToEnd(asio::awaitable<T> pass) {
  // Blocks the calling thread on the future, so a call from an io thread could hold up the very
  // thread the pass needs.
  return asio::co_spawn(asio::make_strand(Runtime::Instance().Io()), std::move(pass), asio::use_future).get();
}

}  // namespace

RemoteRequests::RemoteRequests(RelayBackend* hub, RemoteRequestsOptions opt) : hub_(hub), opt_(opt) {}

RemoteRequests::~RemoteRequests() { Stop(); }

void RemoteRequests::Start() {
  task_ = std::make_unique<Task>();
  task_->Start([this]() -> asio::awaitable<void> {
    for (;;) {
      // The pause starts after the pass has ended, so passes of this loop never overlap however
      // long one takes.
      const std::chrono::milliseconds next = co_await turn();
      const bool awake = co_await task_->Sleep(next);
      if (!awake) break;
    }
  });
}

void RemoteRequests::Stop() {
  if (!task_) return;
  // Joined before it goes: the loop uses task_ until it returns.
  task_->Stop();
  task_->Join();
  task_.reset();
}

std::chrono::milliseconds RemoteRequests::Turn() { return runToEnd(turn()); }

void RemoteRequests::ProcessCamera(const std::string& base) { runToEnd(processCamera(base)); }

asio::awaitable<std::chrono::milliseconds> RemoteRequests::turn() {
  RemoteRequests* self = this;
  std::string base = co_await blocking([self] { return self->wakeWindow(); });
  if (base.empty()) co_return opt_.Idle;
  // The pointer stays good during the blocking call because `base` lives in this coroutine, which
  // is suspended until the call returns.
  const std::string* b = &base;
  co_await blocking([self, b] {
    self->ProcessCommands(*b);
    return 0;
  });
  co_await processCamera(base);
  co_return opt_.Pass;
}

std::string RemoteRequests::wakeWindow() {
  Firebase& fb = hub_->Account();
  if (hub_->DevMode() || !fb.SignedIn()) return "";
  TimePoint t = now();
  std::string uid = fb.UID();
  std::string base = docs::userPath(uid);
  if (base.empty()) return "";
  if (uid != imagesUid_) {
    // Images written for another account: its documents are not ours to touch any more.
    liveImages_.clear();
    lastImage_.clear();
    imagesUid_ = uid;
  }
  const MonoTime m = monoNow();
  bool read = !lastWakeRead_ || m - *lastWakeRead_ > opt_.WakeRead || (t < wakeEnd_ && m - *lastWakeRead_ > opt_.WakeReadOpen);
  if (read) {
    auto doc = fb.GetDocument(docs::hubWakePath(uid));
    lastWakeRead_ = m;
    if (doc && *doc) wakeEnd_ = timeOf(**doc, docs::field::kUntil);
  }
  if (t > wakeEnd_) {
    for (const auto& id : liveImages_) (void)fb.DeleteDocument(docs::camImagePath(uid, id));
    liveImages_.clear();
    return "";
  }
  return base;
}

void RemoteRequests::ProcessCommands(const std::string& base) {
  Firebase& fb = hub_->Account();
  auto list = fb.QueryEqual(base, docs::kMeta,
                            {{docs::field::kKind, docs::kKindCommand}, {docs::field::kStatus, docs::kStatusPending}});
  if (!list) return;
  std::string deviceID = hub_->CurrentSettings().DeviceId;
  for (const Record& req : *list) {
    // Requests of an account that is no longer signed in are not run on what the hub watches now.
    if (fb.UID() != userOf(base)) return;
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
    std::string path = docs::metaDocPath(userOf(base), id);
    Result<> w = path.empty() ? fail("geçersiz belge kimliği") : fb.SetDocument(path, res.ToRecord());
    if (!w) logf("Uzaktan komut sonucu yazılamadı: %s", w.error().Message.c_str());
  }
}

asio::awaitable<void> RemoteRequests::processCamera(std::string base) {
  RemoteRequests* self = this;
  const std::string* b = &base;
  Result<std::vector<Record>> list = co_await blocking([self, b] {
    return self->hub_->Account().QueryEqual(*b, docs::kMeta, {{docs::field::kKind, docs::kKindCamera}});
  });
  if (!list) co_return;
  const std::string uid = userOf(base);
  const bool disabled = co_await blocking([self] { return self->hub_->CurrentSettings().DisableRemoteCamera; });
  std::set<std::string> wanted;
  for (const Record& req : *list) {
    std::string printerID = getString(req, docs::field::kPrinterId);
    if (printerID.empty() || disabled || now() > timeOf(req, docs::field::kUntil)) continue;
    std::string path = docs::camImagePath(uid, printerID);
    if (path.empty()) continue;  // an id that cannot name a document gets no image
    wanted.insert(printerID);
    const MonoTime t = monoNow();
    auto last = lastImage_.find(printerID);
    if (last != lastImage_.end() && t - last->second < opt_.ImageEvery) continue;
    lastImage_[printerID] = t;
    docs::CamImageDoc doc;
    doc.PrinterId = printerID;
    doc.At = now();
    if (std::shared_ptr<Monitor> m = hub_->MonitorFor(printerID); !m) {
      doc.Error = kCmdNotWatched;
    } else {
      std::function<Result<std::string>()> still = [mon = m.get()]() -> Result<std::string> {
        auto snap = mon->Snapshot();
        if (!snap) return snap;
        return fitJPEG(*snap);
      };
      Result<std::string> image = co_await awaitCameraCall(std::move(still));
      if (image) {
        doc.Jpeg = std::move(*image);
      } else {
        doc.Error = image.error().Message;
      }
    }
    const docs::CamImageDoc* d = &doc;
    const std::string* p = &path;
    const bool written =
        co_await blocking([self, d, p] { return bool(self->hub_->Account().SetDocument(*p, d->ToRecord())); });
    if (written) liveImages_.insert(printerID);
  }
  std::vector<std::string> gone;
  for (auto it = liveImages_.begin(); it != liveImages_.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    gone.push_back(*it);
    it = liveImages_.erase(it);
  }
  if (gone.empty()) co_return;
  const std::vector<std::string>* g = &gone;
  const std::string* u = &uid;
  co_await blocking([self, g, u] {
    for (const auto& id : *g) (void)self->hub_->Account().DeleteDocument(docs::camImagePath(*u, id));
    return 0;
  });
}

}  // namespace tavlo
