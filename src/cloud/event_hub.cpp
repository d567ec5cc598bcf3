#include "cloud/event_hub.h"

#include <openssl/evp.h>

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

// The most that is read of the de-duplication file. It holds a week of keys, and at most
// SeenMax of them (a few tens of MB at worst), written at most twice over between compactions:
// a file past this is not one this hub wrote.
constexpr size_t kSeenFileLimit = 256 << 20;

// Appends grow the file until they have written as much again as the last whole rewrite (and at
// least this much): the file stays within twice its content, and each key is written about twice.
constexpr int64_t kSeenCompactMin = 64 * 1024;

// How often a publisher with nothing to do looks at the outbox anyway, for events that grew too
// old while they waited for their account.
constexpr std::chrono::minutes kIdleLook{10};

void appendMember(std::string& out, const std::string& key, const std::string& time) {
  // A broken byte must not make the whole file unreadable.
  appendJSONString(out, key, {.ReplaceInvalidUTF8 = true});
  out += ':';
  appendJSONString(out, time, {.ReplaceInvalidUTF8 = true});
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Texts from job files and printers are not checked UTF-8: an estimate is enough for the bound.
size_t estimateBytes(const Event& e) {
  size_t n = 256 + e.Type.size() + e.PrinterID.size() + e.PrinterName.size() + e.Body.size() + e.Slot.size() +
             e.DedupKey.size();
  if (e.Job) n += e.Job->dump(-1, ' ', false, Record::error_handler_t::replace).size();
  return n;
}

// A refusal no retry can change: the document itself is wrong.
bool permanent(const Error& err) { return err.Code == 400; }

}  // namespace

std::map<std::string, TimePoint> readSeenKeys(const std::string& text, bool* complete) {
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
  Record whole = Record::parse(text, cb, false);
  // The members were taken by the callback; the result tells only whether the text was whole.
  if (complete) *complete = whole.is_object();
  return seen;
}

std::string eventDocumentId(const std::string& dedupKey, TimePoint accepted, uint64_t seq, const std::string& deviceID) {
  std::string in = deviceID + "\n" + std::to_string(seq) + "\n" +
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(accepted.time_since_epoch()).count()) +
                   "\n" + dedupKey;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    id += kHex[md[i] >> 4];
    id += kHex[md[i] & 15];
  }
  return id;
}

EventHub::EventHub(Firebase* fb, std::string deviceID, std::string lang, std::string seenPath, EventHubOptions opt)
    : fb_(fb),
      deviceID_(std::move(deviceID)),
      lang_(std::move(lang)),
      seenPath_(std::move(seenPath)),
      opt_(opt),
      outbox_(opt_.OutboxDir.empty() ? folderOf(seenPath_) + "/outbox" : opt_.OutboxDir) {
  std::map<std::string, Seen> seen;
  bool complete = true;
  bool cut = false;
  std::optional<std::string> text = readFileBounded(seenPath_, kSeenFileLimit, &cut);
  if (text) {
    if (cut) logf("Olay kayıt dosyası çok büyük (en çok %zu bayt okunur)", kSeenFileLimit);
    for (const auto& [key, t] : readSeenKeys(*text, &complete)) seen[key] = Seen{t, localRFC3339(t)};
  }
  const TimePoint cutoff = now() - opt_.MaxAge;
  std::erase_if(seen, [&](const auto& kv) { return kv.second.At < cutoff; });

  // What waited in the outbox when the hub last ended; its keys are reported already.
  std::vector<OutboxEntry> waiting = outbox_.Load();
  {
    MutexLock lock(qmu_);
    for (OutboxEntry& e : waiting) {
      if (e.Accepted < cutoff) {
        outbox_.Remove(e.Seq);
        continue;
      }
      if (!e.E.DedupKey.empty() && !seen.contains(e.E.DedupKey)) {
        seen[e.E.DedupKey] = Seen{e.Accepted, localRFC3339(e.Accepted)};
      }
      nextSeq_ = std::max(nextSeq_, e.Seq + 1);
      Item it;
      it.Bytes = Outbox::Encode(e).size();
      it.Ready = it.Stored = true;
      it.Entry = std::move(e);
      queueBytes_ += it.Bytes;
      queue_.push_back(std::move(it));
    }
    if (!queue_.empty()) logf("Hesaba yazılmayı bekleyen %zu olay var", queue_.size());
  }
  {
    MutexLock lock(mu_);
    seen_ = std::move(seen);
  }
  if (text && (!complete || cut)) {
    // A write cut short by a crash or a full disk: the file is made whole again from what it held.
    logf("Olay kayıt dosyası onarılıyor");
    std::map<std::string, std::string> all = compactSeen();
    MutexLock flock(fileMu_);
    rewriteSeen(all);
  }
  publisher_.Start([this]() -> asio::awaitable<void> { co_await publishLoop(); });
}

EventHub::~EventHub() {
  publisher_.Stop();
  publisher_.Join();
  {
    MutexLock lock(qmu_);
    writtenCv_.Wait(qmu_, [&]() REQUIRES(qmu_) { return !writing_; });
  }
  // Live-job writers run on the shared pool and use this object: let them finish.
  MutexLock lock(liveMu_);
  liveCv_.Wait(liveMu_, [&]() REQUIRES(liveMu_) { return liveWriters_ == 0; });
}

void EventHub::SetRelay(RelayLink* relay) { relay_.store(relay); }

bool EventHub::RelayLive() {
  RelayLink* r = relay_.load();
  return r && r->Active();
}

void EventHub::SetAccount(const std::string& uid) {
  MutexLock lock(mu_);
  account_ = uid;
}

std::string EventHub::accountNow() {
  {
    MutexLock lock(mu_);
    if (account_) return *account_;
  }
  return fb_ ? fb_->UID() : "";
}

void EventHub::AccountChanged() {
  {
    // The new account has not failed yet.
    MutexLock lock(qmu_);
    retryAt_ = MonoTime{};
    delay_ = std::chrono::milliseconds(0);
  }
  publisher_.Wake();
}

// ---- accepting ----

void EventHub::Emit(Event e) {
  if (e.Created == kZeroTime) e.Created = now();
  const TimePoint at = now();
  std::string member;
  {
    MutexLock lock(mu_);
    if (!e.DedupKey.empty()) {
      if (seen_.contains(e.DedupKey)) return;
      Seen& s = seen_[e.DedupKey] = Seen{at, localRFC3339(at)};
      appendMember(member, e.DedupKey, s.Text);
    }
    recent_.push_front(e);
    if (recent_.size() > opt_.RecentMax) recent_.resize(opt_.RecentMax);
  }
  logf("Olay: %s — %s %s", e.Type.c_str(), e.PrinterName.c_str(), e.Body.c_str());
  // Signed out: there is no account to write it to (nor will there be one it was made for).
  std::string uid = accountNow();
  if (uid.empty() && member.empty()) return;
  {
    MutexLock lock(qmu_);
    if (!uid.empty()) {
      Item it;
      it.Entry.Seq = nextSeq_++;
      it.Entry.Id = eventDocumentId(e.DedupKey, at, it.Entry.Seq, deviceID_);
      it.Entry.Uid = std::move(uid);
      it.Entry.Accepted = at;
      it.Bytes = estimateBytes(e);
      it.Entry.E = std::move(e);
      queueBytes_ += it.Bytes;
      queue_.push_back(std::move(it));
      if (!member.empty()) queue_.back().SeenMember = std::move(member);
      dropOldestLocked(dropped_);
    } else {
      orphanMembers_ += (orphanMembers_.empty() ? "" : ",") + member;
    }
    startWriterLocked();
  }
}

void EventHub::startWriterLocked() {
  writeAgain_ = true;
  if (writing_) return;
  writing_ = true;
  boost::asio::post(Runtime::Instance().BlockingPool(), [this] { writeDisk(); });
}

void EventHub::dropOldestLocked(std::vector<uint64_t>& removed) {
  bool droppedAny = false;
  while (queue_.size() > 1 && (queue_.size() > opt_.OutboxMaxEvents || queueBytes_ > opt_.OutboxMaxBytes)) {
    Item& old = queue_.front();
    if (old.Stored) removed.push_back(old.Entry.Seq);
    if (!old.SeenMember.empty()) orphanMembers_ += (orphanMembers_.empty() ? "" : ",") + old.SeenMember;
    queueBytes_ -= std::min(queueBytes_, old.Bytes);
    queue_.pop_front();
    droppedAny = true;
  }
  if (droppedAny && !overflowLogged_) {
    overflowLogged_ = true;
    logf("Hesaba yazılmayı bekleyen olay çok (en çok %zu olay, %zu bayt): en eskiler atılıyor", opt_.OutboxMaxEvents,
         opt_.OutboxMaxBytes);
  }
}

std::vector<Event> EventHub::Recent() {
  MutexLock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

size_t EventHub::QueuedForTest() {
  MutexLock lock(qmu_);
  return queue_.size();
}

void EventHub::WaitWrittenForTest() {
  MutexLock lock(qmu_);
  writtenCv_.Wait(qmu_, [&]() REQUIRES(qmu_) { return !writing_; });
}

// ---- the disk ----

void EventHub::writeDisk() {
  for (;;) {
    {
      MutexLock lock(qmu_);
      if (!writeAgain_) {
        writing_ = false;
        writtenCv_.SignalAll();
        return;
      }
      writeAgain_ = false;
    }
    storeOutbox();
    writeSeen();
  }
}

void EventHub::storeOutbox() {
  std::vector<OutboxEntry> todo;
  std::vector<uint64_t> removed;
  {
    MutexLock lock(qmu_);
    for (const Item& it : queue_) {
      if (!it.Ready) todo.push_back(it.Entry);
    }
    removed.swap(dropped_);
  }
  std::vector<std::pair<uint64_t, size_t>> stored;  // seq, bytes (0: the disk refused it)
  {
    MutexLock olock(outboxMu_);
    for (uint64_t seq : removed) outbox_.Remove(seq);
    for (const OutboxEntry& e : todo) {
      std::string text = Outbox::Encode(e);
      stored.emplace_back(e.Seq, outbox_.Store(e.Seq, text) ? text.size() : 0);
    }
  }
  std::string members;
  bool refused = false;
  {
    MutexLock lock(qmu_);
    for (const auto& [seq, bytes] : stored) {
      auto it = std::find_if(queue_.begin(), queue_.end(), [seq](const Item& i) { return i.Entry.Seq == seq; });
      if (it == queue_.end()) {
        // Dropped or confirmed while it was being stored.
        if (bytes) dropped_.push_back(seq);
        continue;
      }
      it->Ready = true;
      it->Stored = bytes != 0;
      if (bytes) {
        queueBytes_ += bytes;
        queueBytes_ -= std::min(queueBytes_, it->Bytes);
        it->Bytes = bytes;
      } else {
        refused = true;
      }
    }
    // Keys reach the file only once their events are on disk (or could not be put there).
    for (Item& it : queue_) {
      if (it.Ready && !it.SeenMember.empty()) {
        members += (members.empty() ? "" : ",") + it.SeenMember;
        it.SeenMember.clear();
      }
    }
    if (!orphanMembers_.empty()) {
      members += (members.empty() ? "" : ",") + orphanMembers_;
      orphanMembers_.clear();
    }
    dropOldestLocked(dropped_);
    if (!dropped_.empty()) writeAgain_ = true;
    if (refused && !storeFailLogged_) {
      storeFailLogged_ = true;
      logf("Olay diske kaydedilemedi (disk dolu olabilir); hesaba yazılana kadar bellekte tutuluyor");
    }
  }
  if (!members.empty()) {
    MutexLock lock(mu_);
    seenPending_ += (seenPending_.empty() ? "" : ",") + members;
  }
  if (!stored.empty()) publisher_.Wake();
}

std::map<std::string, std::string> EventHub::compactSeen() {
  // Keys whose events are not on disk yet stay out of the file until they are.
  std::vector<std::string> unstored;
  {
    MutexLock lock(qmu_);
    for (const Item& it : queue_) {
      if (!it.SeenMember.empty()) unstored.push_back(it.Entry.E.DedupKey);
    }
  }
  MutexLock lock(mu_);
  const TimePoint cutoff = now() - opt_.MaxAge;
  std::erase_if(seen_, [&](const auto& kv) { return kv.second.At < cutoff; });
  if (seen_.size() > opt_.SeenMax) {
    std::vector<TimePoint> times;
    times.reserve(seen_.size());
    for (const auto& [key, s] : seen_) times.push_back(s.At);
    auto nth = times.begin() + static_cast<std::ptrdiff_t>(seen_.size() - opt_.SeenMax);
    std::nth_element(times.begin(), nth, times.end());
    const TimePoint keepFrom = *nth;
    std::erase_if(seen_, [&](const auto& kv) { return kv.second.At < keepFrom; });
    if (!seenCapLogged_) {
      seenCapLogged_ = true;
      logf("Olay kaydı çok büyüdü (en çok %zu anahtar): en eski anahtarlar siliniyor", opt_.SeenMax);
    }
  }
  std::map<std::string, std::string> all;
  for (const auto& [key, s] : seen_) all.emplace(key, s.Text);
  for (const std::string& key : unstored) all.erase(key);
  return all;
}

void EventHub::writeSeen() {
  std::string members;
  {
    MutexLock lock(mu_);
    if (seenPending_.empty()) return;
    members.swap(seenPending_);
  }
  // The disk is written outside mu_: Emit runs under the monitors' locks and must not wait for it.
  bool appended = false;
  {
    MutexLock flock(fileMu_);
    const bool compact = !fileKnown_ || fileSize_ - compactSize_ > std::max(compactSize_, kSeenCompactMin);
    // A file that cannot be appended to (removed, cut short, edited) is written whole again.
    appended = !compact && appendSeen(members);
  }
  if (appended) return;
  std::map<std::string, std::string> all = compactSeen();
  MutexLock flock(fileMu_);
  rewriteSeen(all);  // a failed write is ignored: the keys stay accepted in memory
}

bool EventHub::rewriteSeen(const std::map<std::string, std::string>& all) {
  std::string out = "{";
  for (const auto& [key, text] : all) {
    if (out.size() > 1) out += ',';
    appendMember(out, key, text);
  }
  out += '}';
  // A new file, synced and renamed over the old: a crash or a full disk never leaves a
  // truncated file that would lose every key.
  fileKnown_ = writeFileAtomic(seenPath_, out, /*durable=*/true);
  if (fileKnown_) fileSize_ = compactSize_ = int64_t(out.size());
  return fileKnown_;
}

bool EventHub::appendSeen(const std::string& members) {
  // Only a file that still ends the way this hub left it is appended to: the closing brace is
  // overwritten by the new members and written again after them, so the file is one JSON object
  // whenever a write is complete, and one that fell short is put back as it was.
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

// ---- the account ----

void EventHub::noteAccountAnswered() {
  bool parked = false;
  {
    MutexLock lock(qmu_);
    retryAt_ = MonoTime{};
    delay_ = std::chrono::milliseconds(0);
  }
  {
    MutexLock lock(liveMu_);
    for (const auto& [id, slot] : live_) parked = parked || slot.Parked.has_value();
  }
  if (parked) publisher_.Wake();
}

void EventHub::noteAccountFailed() {
  {
    MutexLock lock(qmu_);
    const MonoTime t = std::chrono::steady_clock::now();
    // Failures while a wait runs are the same outage: only a try after the wait lengthens it.
    // Otherwise the live-job writes of a busy farm alone push the next try to the ceiling.
    if (t < retryAt_) return;
    delay_ = delay_.count() == 0 ? opt_.RetryBase : std::min(delay_ * 2, opt_.RetryMax);
    retryAt_ = t + delay_;
  }
  publisher_.Wake();
}

asio::awaitable<void> EventHub::publishLoop() {
  while (!publisher_.Stopping()) {
    const std::string uid = fb_ ? fb_->UID() : "";
    const MonoTime t = std::chrono::steady_clock::now();
    std::optional<OutboxEntry> next;
    MonoTime wakeAt = t + kIdleLook;
    bool due = false;
    {
      MutexLock lock(qmu_);
      const TimePoint cutoff = now() - opt_.MaxAge;
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->Entry.Accepted >= cutoff) {
          ++it;
          continue;
        }
        logf("Olay %s günden uzun süre hesaba yazılamadı, atıldı: %s — %s", std::to_string(opt_.MaxAge.count() / 86400).c_str(),
             it->Entry.E.Type.c_str(), it->Entry.E.PrinterName.c_str());
        if (it->Stored) dropped_.push_back(it->Entry.Seq);
        if (!it->SeenMember.empty()) orphanMembers_ += (orphanMembers_.empty() ? "" : ",") + it->SeenMember;
        queueBytes_ -= std::min(queueBytes_, it->Bytes);
        it = queue_.erase(it);
      }
      if (!dropped_.empty()) startWriterLocked();
      if (queue_.empty()) overflowLogged_ = false;
      due = t >= retryAt_;
      if (!due) {
        wakeAt = std::min(wakeAt, retryAt_);
      } else if (!uid.empty()) {
        // In the order accepted; events of another account wait for it.
        for (const Item& it : queue_) {
          if (it.Entry.Uid != uid) continue;
          if (it.Ready) next = it.Entry;
          break;
        }
      }
    }
    if (due && !uid.empty()) retryParkedLive(uid);
    if (!next) {
      if (!co_await publisher_.WaitWakeUntil(wakeAt)) co_return;
      continue;
    }
    const OutboxEntry* e = &*next;
    Result<> r = co_await blocking([this, e] { return publish(*e); });
    if (r || r.error().Code == Firebase::kAlreadyExists || permanent(r.error())) {
      if (!r && permanent(r.error())) {
        logf("Olay hesaba yazılamadı (%s), atlandı: %s — %s", r.error().Message.c_str(), e->E.Type.c_str(),
             e->E.PrinterName.c_str());
      }
      bool stored = false;
      {
        MutexLock lock(qmu_);
        auto it = std::find_if(queue_.begin(), queue_.end(), [e](const Item& i) { return i.Entry.Seq == e->Seq; });
        if (it != queue_.end()) {
          stored = it->Stored;
          if (!it->SeenMember.empty()) orphanMembers_ += (orphanMembers_.empty() ? "" : ",") + it->SeenMember;
          queueBytes_ -= std::min(queueBytes_, it->Bytes);
          queue_.erase(it);
        }
        if (stored) {
          dropped_.push_back(e->Seq);
          startWriterLocked();
        }
      }
      if (r || r.error().Code == Firebase::kAlreadyExists) noteAccountAnswered();
      continue;
    }
    if (r.error().Code == Firebase::kAccountChanged) {
      // Picked again for the account signed in now, once the change has settled.
      if (!co_await publisher_.WaitWakeUntil(std::chrono::steady_clock::now() + opt_.RetryBase)) co_return;
      continue;
    }
    logf("Olay hesaba yazılamadı (%s), tekrar denenecek", r.error().Message.c_str());
    noteAccountFailed();
  }
}

Result<> EventHub::publish(const OutboxEntry& e) {
  std::string collection = docs::eventsCollection(e.Uid);
  if (collection.empty()) return fail("geçersiz kullanıcı kimliği", 400);
  docs::EventDoc doc;
  doc.Type = e.E.Type;
  doc.PrinterId = e.E.PrinterID;
  doc.PrinterName = e.E.PrinterName;
  doc.Title = e.E.Title(lang_);
  doc.Body = e.E.Body;
  doc.OriginDeviceId = deviceID_;
  doc.CreatedAt = e.E.Created;
  doc.Slot = e.E.Slot;
  doc.Job = e.E.Job;
  return fb_->CreateDocument(collection, doc.ToRecord(), e.Id);
}

// ---- live jobs ----

void EventHub::UpdateLiveJob(const std::string& printerID, const std::string& printerName, Record job) {
  std::string uid = accountNow();
  if (uid.empty()) return;
  {
    MutexLock lock(liveMu_);
    LiveSlot& slot = live_[printerID];
    slot.Pending = LiveItem{std::move(uid), printerName, std::move(job)};
    slot.Parked.reset();  // this one is newer
    if (slot.Busy) return;  // the running writer takes the newest one next
    slot.Busy = true;
    ++liveWriters_;
  }
  boost::asio::post(Runtime::Instance().BlockingPool(), [this, printerID] { writeLive(printerID); });
}

void EventHub::retryParkedLive(const std::string& uid) {
  std::vector<std::string> start;
  {
    MutexLock lock(liveMu_);
    for (auto& [id, slot] : live_) {
      if (slot.Busy || !slot.Parked || slot.Parked->Uid != uid) continue;
      slot.Pending = std::move(slot.Parked);
      slot.Parked.reset();
      slot.Busy = true;
      ++liveWriters_;
      start.push_back(id);
    }
  }
  for (const std::string& id : start) {
    boost::asio::post(Runtime::Instance().BlockingPool(), [this, id] { writeLive(id); });
  }
}

bool EventHub::sendLive(const std::string& printerID, const LiveItem& item) {
  const TimePoint at = now();
  if (RelayLink* r = relay_.load(); r && r->Active()) {
    Record rec = item.Job.is_object() ? item.Job : Record::object();
    rec["updatedAt"] = formatTime(at);
    rec["source"] = deviceID_;
    rec["printerName"] = item.PrinterName;
    // Only on a connection made for the account this record belongs to.
    if (r->Send(Record{{"t", "job"}, {"printerId", printerID}, {"job", std::move(rec)}}, item.Uid)) return true;
  }
  std::string path = docs::liveJobPath(item.Uid, printerID);
  if (path.empty()) {
    logf("liveJobs yazılamadı: geçersiz yazıcı kimliği");
    return true;  // no retry can make it writable
  }
  Result<> w = fb_->SetDocument(path, docs::liveJobDoc(item.Job, item.PrinterName, deviceID_, at));
  if (w) {
    noteAccountAnswered();
    return true;
  }
  if (w.error().Code != Firebase::kAccountChanged) {
    logf("liveJobs yazılamadı: %s", w.error().Message.c_str());
    noteAccountFailed();
  }
  return false;
}

void EventHub::writeLive(const std::string& printerID) {
  for (;;) {
    LiveItem item;
    {
      MutexLock lock(liveMu_);
      LiveSlot& slot = live_[printerID];
      if (!slot.Pending) {
        slot.Busy = false;
        if (!slot.Parked) live_.erase(printerID);
        --liveWriters_;
        liveCv_.SignalAll();
        return;
      }
      item = std::move(*slot.Pending);
      slot.Pending.reset();
    }
    if (sendLive(printerID, item)) continue;
    MutexLock lock(liveMu_);
    LiveSlot& slot = live_[printerID];
    // Kept for when its account answers again, unless a newer one came meanwhile.
    if (!slot.Pending) slot.Parked = std::move(item);
  }
}

}  // namespace tavlo
