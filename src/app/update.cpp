#include "app/update.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/http_client.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "panel_settings.h"

namespace tavlo {

Record UpdateInfo::toRecord() const {
  return Record{{"version", version}, {"url", URL}, {"command", command}, {"notes", notes}};
}

std::string updateManifestURL() {
  if (const char* v = std::getenv("VARNITEL_UPDATE_URL"); v && *v) return v;
  return TAVLO_UPDATE_MANIFEST_URL;
}

namespace {

std::vector<uint64_t> versionParts(const std::string& v) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view p(v.data() + start, (dot == std::string::npos ? v.size() : dot) - start);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) n = 0;
    parts.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

bool newerVersion(const std::string& a, const std::string& b) {
  auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

struct UpdateChecker::State {
  const UpdateOptions opt;
  Mutex Mu;
  std::shared_ptr<const UpdateInfo> latest GUARDED_BY(Mu);
  std::atomic<bool> LastOK{false};  // the last check read a valid manifest

  explicit State(UpdateOptions o) : opt(std::move(o)) {}

  bool check() {
    HttpRequest req;
    req.URL = opt.ManifestURL.empty() ? updateManifestURL() : opt.ManifestURL;
    req.timeout = opt.requestTimeout;
    req.maxBody = 65536;
    auto r = httpDo(req);
    if (!r || r->status != 200 || r->truncated) return false;
    Record m = Record::parse(r->body, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return false;
    std::string version = getString(m, "version");
    if (version.empty()) return false;

    std::shared_ptr<const UpdateInfo> offer;
    if (newerVersion(version, opt.installed)) {
      UpdateInfo u;
      u.version = version;
      u.URL = getString(m, "windows");
      if (!u.URL.starts_with("https://")) u.URL.clear();
      if (const Record* notes = member(m, "notes")) u.notes = getString(*notes, "tr");
      offer = std::make_shared<const UpdateInfo>(std::move(u));
    }
    bool changed;
    {
      MutexLock lk(Mu);
      changed = (!latest) != (!offer) || (latest && offer && latest->version != offer->version);
      latest = offer;
    }
    if (changed && offer) {
      logf("Yeni Hub sürümü var: %s (kurulu %s)", offer->version.c_str(), opt.installed.c_str());
    }
    return true;
  }
};

UpdateChecker::UpdateChecker(UpdateOptions opt) : st_(std::make_shared<State>(std::move(opt))) {}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::Start() {
  if (task_) return;
  // After a good answer the next check comes okEvery later, after a failure failEvery later.
  PeriodicOptions o;
  o.Interval = [st = st_] { return st->LastOK ? st->opt.okEvery : st->opt.failEvery; };
  task_ = std::make_unique<PeriodicTask>(std::move(o), [st = st_] { st->LastOK = st->check(); });
  task_->Start();
}

bool UpdateChecker::CheckForTest() { return st_->check(); }

std::optional<UpdateInfo> UpdateChecker::Available() const {
  MutexLock lk(st_->Mu);
  if (!st_->latest) return std::nullopt;
  return *st_->latest;
}

Record UpdateChecker::offerRecord() const {
  auto u = Available();
  return u ? u->toRecord() : Record(nullptr);
}

bool UpdateChecker::OpenDownload() {
  auto u = Available();
  if (!u || u->URL.empty()) return false;
  openBrowser(u->URL);
  return true;
}

}  // namespace tavlo
