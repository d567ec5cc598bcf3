/*
 * Looks for a newer release in a manifest and holds the resulting offer. A periodic task fetches
 * the manifest, readManifest() compares its version with the installed one, and State::Check()
 * stores the offer, or its absence, under Mu. Readers go through Available(), which copies the
 * offer out; Mu is not held during the request, so they do not wait for the network. The task's
 * callbacks share ownership of State, so it stays valid for as long as they exist.
 */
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

Record UpdateInfo::ToRecord() const {
  return Record{{"version", Version}, {"url", URL}, {"command", Command}, {"notes", Notes}};
}

std::string updateManifestURL() {
  if (const char* v = std::getenv("VARNITEL_UPDATE_URL"); v && *v) return v;
  return TAVLO_UPDATE_MANIFEST_URL;
}

namespace {

// Splits at the dots. A part that is empty, not all digits or too large for 64 bits counts as 0,
// so "1.4-rc.2" gives {1, 0, 2} and "" gives {0}.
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

// Compares numbers, not text, so 1.10 is newer than 1.9. Missing parts count as 0, so 1.2 and
// 1.2.0 are equal and neither is newer.
bool newerVersion(const std::string& a, const std::string& b) {
  auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// Has three outcomes: an error for an unreadable manifest or one without a version, an empty
// optional when nothing is newer, or the offer.
Result<std::optional<UpdateInfo>> readManifest(const std::string& body, const std::string& installed) {
  Record m = Record::parse(body, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return fail("sürüm bilgisi okunamadı");
  std::string version = getString(m, "version");
  if (version.empty()) return fail("sürüm bilgisinde sürüm yok");
  if (!newerVersion(version, installed)) return std::optional<UpdateInfo>();
  UpdateInfo u;
  u.Version = version;
  u.URL = getString(m, "windows");
  // Without an https link the offer still stands, but OpenDownload() then returns false.
  if (!u.URL.starts_with("https://")) u.URL.clear();
  if (const Record* notes = member(m, "notes")) u.Notes = getString(*notes, "tr");
  return std::optional<UpdateInfo>(std::move(u));
}

struct UpdateChecker::State {
  const UpdateOptions Opt;
  Mutex Mu;
  std::shared_ptr<const UpdateInfo> Latest GUARDED_BY(Mu);
  std::atomic<bool> LastOK{false};  // the last check read a valid manifest

  explicit State(UpdateOptions o) : Opt(std::move(o)) {}

  bool Check() {
    HttpRequest req;
    req.URL = Opt.ManifestURL.empty() ? updateManifestURL() : Opt.ManifestURL;
    req.Timeout = Opt.RequestTimeout;
    req.MaxBody = 65536;
    auto r = httpDo(req);
    // Failures return before Latest is touched, so an earlier offer stays. A body cut off at
    // MaxBody is refused, not parsed in part.
    if (!r || r->Status != 200 || r->Truncated) return false;
    auto read = readManifest(r->Body, Opt.Installed);
    if (!read) return false;
    std::shared_ptr<const UpdateInfo> offer;
    if (*read) offer = std::make_shared<const UpdateInfo>(std::move(**read));
    bool changed;
    {
      MutexLock lk(Mu);
      // True when an offer appears, goes away or changes version, so repeated checks that find
      // 1.5.0 log it once.
      changed = (!Latest) != (!offer) || (Latest && offer && Latest->Version != offer->Version);
      Latest = offer;
    }
    if (changed && offer) {
      logf("Yeni Hub sürümü var: %s (kurulu %s)", offer->Version.c_str(), Opt.Installed.c_str());
    }
    return true;
  }
};

UpdateChecker::UpdateChecker(UpdateOptions opt) : st_(std::make_shared<State>(std::move(opt))) {}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::Start() {
  if (task_) return;
  // After a good answer the next check comes OkEvery later, after a failure FailEvery later.
  PeriodicOptions o;
  o.Interval = [st = st_] { return st->LastOK ? st->Opt.OkEvery : st->Opt.FailEvery; };
  task_ = std::make_unique<PeriodicTask>(std::move(o), [st = st_] { st->LastOK = st->Check(); });
  task_->Start();
}

bool UpdateChecker::CheckForTest() { return st_->Check(); }

std::optional<UpdateInfo> UpdateChecker::Available() const {
  MutexLock lk(st_->Mu);
  if (!st_->Latest) return std::nullopt;
  return *st_->Latest;
}

Record UpdateChecker::OfferRecord() const {
  auto u = Available();
  return u ? u->ToRecord() : Record(nullptr);
}

bool UpdateChecker::OpenDownload() {
  auto u = Available();
  if (!u || u->URL.empty()) return false;
  openBrowser(u->URL);
  return true;
}

}  // namespace tavlo
