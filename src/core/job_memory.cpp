#include "core/job_memory.h"

#include <utility>

#include "base/files.h"
#include "base/log.h"

namespace tavlo {
namespace {

// Room for the wrapper and the keys beside the records themselves.
constexpr size_t kFileOverhead = 64 * 1024;

}  // namespace

JobMemory::JobMemory(std::string path, JobMemoryOptions opt) : path_(std::move(path)), opt_(opt) {
  load();
  writer_.Start([this]() -> asio::awaitable<void> { co_await writeLoop(); });
}

JobMemory::~JobMemory() {
  writer_.Stop();
  writer_.Join();
  MutexLock lock(mu_);
  if (written_ == version_) return;
  // At exit (the program never gets here; tests do): the last changes must not be lost.
  writeFileAtomic(path_, textLocked(), /*durable=*/false);
  written_ = version_;
}

void JobMemory::load() {
  bool tooBig = false;
  const size_t limit = opt_.MaxPrinters * (opt_.MaxRecordBytes + kMaxKeyBytes) + kFileOverhead;
  std::optional<std::string> text = readFileBounded(path_, limit, &tooBig);
  if (!text) return;
  Record doc = tooBig ? Record() : Record::parse(*text, nullptr, /*allow_exceptions=*/false);
  const Record* printers = member(doc, "printers");
  if (!printers || !printers->is_object()) {
    logf("Süren işler dosyası okunamadı; boş başlanıyor");
    return;
  }
  MutexLock lock(mu_);
  for (auto it = printers->begin(); it != printers->end(); ++it) {
    if (records_.size() >= opt_.MaxPrinters) break;
    if (!it->is_object() || it.key().size() > kMaxKeyBytes) continue;
    const size_t bytes = it->dump().size();
    if (bytes > opt_.MaxRecordBytes) continue;
    records_[it.key()] = Entry{*it, bytes, ++seq_};
  }
}

std::optional<Record> JobMemory::Get(const std::string& key) {
  MutexLock lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second.Value;
}

bool JobMemory::Put(const std::string& key, const Record& record) {
  if (!record.is_object() || key.size() > kMaxKeyBytes) return false;
  const size_t bytes = record.dump().size();
  if (bytes > opt_.MaxRecordBytes) return false;
  {
    MutexLock lock(mu_);
    auto it = records_.find(key);
    if (it != records_.end()) {
      it->second.Seq = ++seq_;
      if (it->second.Value == record) return true;
      it->second.Value = record;
      it->second.Bytes = bytes;
    } else {
      if (opt_.MaxPrinters == 0) return false;
      while (records_.size() >= opt_.MaxPrinters) {
        auto oldest = records_.begin();
        for (auto e = records_.begin(); e != records_.end(); ++e) {
          if (e->second.Seq < oldest->second.Seq) oldest = e;
        }
        records_.erase(oldest);
      }
      records_[key] = Entry{record, bytes, ++seq_};
    }
    ++version_;
  }
  writer_.Wake();
  return true;
}

void JobMemory::Clear(const std::string& key) {
  {
    MutexLock lock(mu_);
    if (records_.erase(key) == 0) return;
    ++version_;
  }
  writer_.Wake();
}

void JobMemory::WaitWrittenForTest() {
  MutexLock lock(mu_);
  writtenCv_.Wait(mu_, [&]() REQUIRES(mu_) { return written_ == version_; });
}

std::string JobMemory::textLocked() {
  Record printers = Record::object();
  for (const auto& [key, e] : records_) printers[key] = e.Value;
  return Record{{"printers", std::move(printers)}}.dump();
}

asio::awaitable<void> JobMemory::writeLoop() {
  auto last = std::chrono::steady_clock::time_point();
  while (co_await writer_.WaitWake()) {
    for (;;) {
      {
        MutexLock lock(mu_);
        if (written_ == version_) break;
      }
      // Changes that come meanwhile go into this write.
      if (!co_await writer_.SleepUntil(last + opt_.WriteGap)) co_return;
      std::string text;
      uint64_t version = 0;
      {
        MutexLock lock(mu_);
        text = textLocked();
        version = version_;
      }
      // The disk is written outside mu_: monitors put records with their own lock held.
      JobMemory* self = this;
      const std::string* t = &text;
      const bool ok = co_await blocking([self, t] { return writeFileAtomic(self->path_, *t, /*durable=*/false); });
      last = std::chrono::steady_clock::now();
      MutexLock lock(mu_);
      written_ = version;
      if (!ok && !writeFailLogged_) {
        writeFailLogged_ = true;
        logf("Süren işler dosyası yazılamadı: %s", path_.c_str());
      }
      writtenCv_.SignalAll();
    }
  }
}

}  // namespace tavlo
