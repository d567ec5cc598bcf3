// What the hub last saw of each printer's job under way, kept in one file of the data folder so
// that a hub started again after the printer finished can still report that finish (and with the
// grams it would have given). One loosely typed record per printer key (PrinterInfo::Key()),
// whose members the printer's monitor chooses; the memory itself reads none of them.
//
// Put and Clear change memory only: a writer task rewrites the whole file (atomically, owner
// only) at most once per WriteGap, so a burst of changes lands in one write, and not at all when
// nothing changed. The file is bounded: at most MaxPrinters records of at most MaxRecordBytes
// each (a new printer beyond the count takes the place of the record put longest ago). A missing,
// unreadable or malformed file starts empty.
//
// Thread-safety: every operation may be called from any thread, also with a monitor's lock held:
// none waits for the disk (apart from the destructor and WaitWrittenForTest). mu_ guards the
// records; the writer takes it only to copy them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/record.h"
#include "base/runtime.h"

namespace tavlo {

struct JobMemoryOptions {
  size_t MaxPrinters = 1024;
  size_t MaxRecordBytes = 16 * 1024;  // of one record as compact JSON
  std::chrono::milliseconds WriteGap{2000};  // the shortest time between two writes
};

class JobMemory {
 public:
  // Reads `path` (a missing or broken file gives no records) and starts the writer.
  explicit JobMemory(std::string path, JobMemoryOptions opt = {});
  // Stops the writer, then writes what it had not written yet.
  ~JobMemory();
  JobMemory(const JobMemory&) = delete;
  JobMemory& operator=(const JobMemory&) = delete;

  // The record of `key`, or nullopt.
  std::optional<Record> Get(const std::string& key);
  // Replaces the record of `key`. False (and nothing changed) when `record` is not an object or
  // is larger than MaxRecordBytes, or the key is longer than kMaxKeyBytes.
  bool Put(const std::string& key, const Record& record);
  void Clear(const std::string& key);

  // Waits until every change so far was handed to the disk (written, or the write failed).
  void WaitWrittenForTest();

  static constexpr size_t kMaxKeyBytes = 512;

 private:
  struct Entry {
    Record Value;
    size_t Bytes = 0;
    uint64_t Seq = 0;  // when it was put: the lowest goes first when the count is full
  };

  void load();
  std::string textLocked() REQUIRES(mu_);
  asio::awaitable<void> writeLoop();

  const std::string path_;
  const JobMemoryOptions opt_;

  Mutex mu_;
  std::map<std::string, Entry> records_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  uint64_t version_ GUARDED_BY(mu_) = 0;  // changes of records_ so far
  uint64_t written_ GUARDED_BY(mu_) = 0;  // the version last handed to the disk
  bool writeFailLogged_ GUARDED_BY(mu_) = false;
  CondVar writtenCv_;

  Task writer_;  // last: stopped and joined before the fields above go
};

}  // namespace tavlo
