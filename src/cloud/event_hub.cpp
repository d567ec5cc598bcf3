#include "cloud/event_hub.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "cloud/account_docs.h"
#include "cloud/firebase.h"
#include "cloud/firestore_codec.h"

namespace tavlo {
namespace {

// The most that is read of the de-duplication file: a week of keys is a few hundred KB at most;
// a file grown past this keeps its first part (the members complete within it).
constexpr size_t kSeenFileLimit = 4 * 1024 * 1024;

}  // namespace

std::map<std::string, TimePoint> readSeenKeys(const std::string& text) {
  std::map<std::string, TimePoint> seen;
  std::string key;
  Record::parser_callback_t cb = [&](int depth, Record::parse_event_t ev, Record& parsed) {
    if (depth == 1 && ev == Record::parse_event_t::key) key = parsed.get<std::string>();
    else if (depth == 1 && ev == Record::parse_event_t::value) {
      TimePoint t = parseTime(parsed);
      if (t != kZeroTime) seen[key] = t;
    }
    return true;
  };
  Record partial = Record::parse(text, cb, false);
  (void)partial;  // the members were taken by the callback
  return seen;
}

EventHub::EventHub(Firebase* fb, std::string deviceID, std::string lang, std::string seenPath, EventHubOptions opt)
    : fb_(fb), deviceID_(std::move(deviceID)), lang_(std::move(lang)), seenPath_(std::move(seenPath)), opt_(opt) {
  std::map<std::string, Seen> seen;
  bool cut = false;
  if (auto text = readFileBounded(seenPath_, kSeenFileLimit, &cut)) {
    if (cut) logf("Olay kayıt dosyası çok büyük; yalnız ilk %zu baytı okunuyor", kSeenFileLimit);
    // Members are taken as they complete, so a file cut short keeps what came before the cut.
    for (const auto& [key, t] : readSeenKeys(*text)) seen[key] = Seen{t, localRFC3339(t)};
  }
  TimePoint cutoff = now() - opt_.SeenMaxAge;
  std::erase_if(seen, [&](const auto& kv) { return kv.second.At < cutoff; });
  {
    MutexLock lock(mu_);
    seen_ = std::move(seen);
  }
  publisher_.Start([this]() -> asio::awaitable<void> { co_await publishLoop(); });
}

EventHub::~EventHub() {
  publisher_.Stop();
  publisher_.Join();
  {
    MutexLock lock(mu_);
    seenCv_.Wait(mu_, [&]() REQUIRES(mu_) { return !seenWriting_; });
  }
  // Live-job writers run on the shared pool and use this object: let them finish.
  MutexLock lock(liveMu_);
  liveCv_.Wait(liveMu_, [&]() REQUIRES(liveMu_) { return live_.empty(); });
}

void EventHub::SetRelay(RelayLink* relay) { relay_.store(relay); }

bool EventHub::RelayLive() {
  RelayLink* r = relay_.load();
  return r && r->Active();
}

namespace {

void appendMember(std::string& out, const std::string& key, const std::string& time) {
  // A broken byte must not make the whole file unreadable.
  appendJSONString(out, key, {.ReplaceInvalidUTF8 = true});
  out += ':';
  appendJSONString(out, time, {.ReplaceInvalidUTF8 = true});
}

// Appends grow the file until they have written as much again as the last whole rewrite (and at
// least this much): the file stays within twice its content, and each key is written about twice.
constexpr int64_t kSeenCompactMin = 64 * 1024;

}  // namespace

void EventHub::writeSeen() {
  for (;;) {
    std::string members;
    std::optional<std::map<std::string, std::string>> all;
    bool compact = false;
    {
      MutexLock flock(fileMu_);
      compact = !fileKnown_ || fileSize_ - compactSize_ > std::max(compactSize_, kSeenCompactMin);
    }
    {
      MutexLock lock(mu_);
      if (seenPending_.empty()) {
        seenWriting_ = false;
        seenCv_.SignalAll();
        return;
      }
      members.swap(seenPending_);
      if (compact) {
        all.emplace();
        for (const auto& [key, seen] : seen_) all->emplace(key, seen.Text);
      }
    }
    // The disk is written outside mu_: Emit runs under the monitors' locks and must not wait for it.
    MutexLock flock(fileMu_);
    if (all ? !rewriteSeen(*all) : !appendSeen(members)) {
      // Not appendable (removed, cut short, edited): write it whole again.
      std::map<std::string, std::string> again;
      {
        MutexLock lock(mu_);
        for (const auto& [key, seen] : seen_) again.emplace(key, seen.Text);
      }
      rewriteSeen(again);  // a failed write is ignored: the keys stay accepted in memory
    }
  }
}

bool EventHub::rewriteSeen(const std::map<std::string, std::string>& all) {
  std::string out = "{";
  for (const auto& [key, text] : all) {
    if (out.size() > 1) out += ',';
    appendMember(out, key, text);
  }
  out += '}';
  // Through a temporary file, so a crash or a full disk never leaves a truncated file that would
  // lose every key. Not synced: losing the newest keys to a power cut costs a repeated event at
  // most.
  fileKnown_ = writeFileAtomic(seenPath_, out, /*durable=*/false);
  fileSize_ = compactSize_ = int64_t(out.size());
  return fileKnown_;
}

bool EventHub::appendSeen(const std::string& members) {
  // Only a file that still ends the way this hub left it is appended to: the closing brace is
  // overwritten by the new members and written again after them, so the file is one JSON object
  // whenever a write is complete, and one cut short keeps every member before the cut.
  std::optional<int64_t> size =
      rewriteFileTail(seenPath_, fileSize_, 2, [&](std::string_view tail) -> std::optional<std::string> {
        if (tail[1] != '}') return std::nullopt;
        std::string text(1, tail[0]);
        if (tail[0] != '{') text += ',';
        text += members;
        text += '}';
        return text;
      });
  if (!size) {
    fileKnown_ = false;
    return false;
  }
  fileSize_ = *size;
  return true;
}

void EventHub::WaitSeenWrittenForTest() {
  MutexLock lock(mu_);
  seenCv_.Wait(mu_, [&]() REQUIRES(mu_) { return !seenWriting_; });
}

void EventHub::Emit(Event e) {
  if (e.Created == kZeroTime) e.Created = now();
  {
    MutexLock lock(mu_);
    if (!e.DedupKey.empty()) {
      if (seen_.contains(e.DedupKey)) return;
      TimePoint at = now();
      Seen& s = seen_[e.DedupKey] = Seen{at, localRFC3339(at)};
      if (!seenPending_.empty()) seenPending_ += ',';
      appendMember(seenPending_, e.DedupKey, s.Text);
      if (!seenWriting_) {
        seenWriting_ = true;
        boost::asio::post(Runtime::Instance().BlockingPool(), [this] { writeSeen(); });
      }
    }
    recent_.push_front(e);
    if (recent_.size() > opt_.RecentMax) recent_.resize(opt_.RecentMax);
  }
  logf("Olay: %s — %s %s", e.Type.c_str(), e.PrinterName.c_str(), e.Body.c_str());
  {
    MutexLock lock(qmu_);
    if (queue_.size() >= opt_.QueueCapacity) return;
    queue_.push_back(std::move(e));
  }
  publisher_.Wake();
}

std::vector<Event> EventHub::Recent() {
  MutexLock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

size_t EventHub::QueuedForTest() {
  MutexLock lock(qmu_);
  return queue_.size();
}

asio::awaitable<void> EventHub::publishLoop() {
  while (!publisher_.Stopping()) {
    std::optional<Event> e;
    {
      MutexLock lock(qmu_);
      if (!queue_.empty()) {
        e = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!e) {
      if (!co_await publisher_.WaitWake()) co_return;
      continue;
    }
    const Event* ev = &*e;
    for (int n = 0; n < opt_.Attempts; ++n) {
      Result<> r = co_await blocking([this, ev] { return publish(*ev); });
      if (r) break;
      logf("Olay hesaba yazılamadı (%s), tekrar denenecek", r.error().Message.c_str());
      if (!co_await publisher_.Sleep(opt_.RetryBase * (1 << n))) co_return;
    }
  }
}

Result<> EventHub::publish(const Event& e) {
  if (!fb_ || !fb_->SignedIn()) return {};
  std::string collection = docs::eventsCollection(fb_->UID());
  if (collection.empty()) return {};
  docs::EventDoc doc;
  doc.Type = e.Type;
  doc.PrinterId = e.PrinterID;
  doc.PrinterName = e.PrinterName;
  doc.Title = e.Title(lang_);
  doc.Body = e.Body;
  doc.OriginDeviceId = deviceID_;
  doc.CreatedAt = e.Created;
  doc.Slot = e.Slot;
  doc.Job = e.Job;
  return fb_->CreateDocument(collection, doc.ToRecord());
}

void EventHub::UpdateLiveJob(const std::string& printerID, const std::string& printerName, Record job) {
  if (!fb_ || !fb_->SignedIn()) return;
  {
    MutexLock lock(liveMu_);
    LiveSlot& slot = live_[printerID];
    slot.Pending = std::make_pair(printerName, std::move(job));
    if (slot.Busy) return;  // the running writer takes the newest one next
    slot.Busy = true;
  }
  boost::asio::post(Runtime::Instance().BlockingPool(), [this, printerID] { writeLive(printerID); });
}

void EventHub::writeLive(const std::string& printerID) {
  for (;;) {
    std::pair<std::string, Record> item;
    {
      MutexLock lock(liveMu_);
      LiveSlot& slot = live_[printerID];
      if (!slot.Pending) {
        live_.erase(printerID);
        liveCv_.SignalAll();
        return;
      }
      item = std::move(*slot.Pending);
      slot.Pending.reset();
    }
    const auto& [printerName, job] = item;
    TimePoint at = now();
    if (RelayLink* r = relay_.load(); r && r->Active()) {
      Record rec = job.is_object() ? job : Record::object();
      rec["updatedAt"] = formatTime(at);
      rec["source"] = deviceID_;
      rec["printerName"] = printerName;
      if (r->Send(Record{{"t", "job"}, {"printerId", printerID}, {"job", std::move(rec)}})) continue;
    }
    std::string uid = fb_->UID();
    std::string path = docs::liveJobPath(uid, printerID);
    if (uid.empty()) continue;
    if (path.empty()) {
      logf("liveJobs yazılamadı: geçersiz yazıcı kimliği");
      continue;
    }
    if (auto w = fb_->SetDocument(path, docs::liveJobDoc(job, printerName, deviceID_, at)); !w) {
      logf("liveJobs yazılamadı: %s", w.error().Message.c_str());
    }
  }
}

}  // namespace tavlo
