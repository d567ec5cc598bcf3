// The job-file downloads of every printer. A printer has at most one download at a time: a
// newer one for the same printer ends the one under way (its transfer is cut at once, see
// FtpsOptions::Cancel) and takes the place of one still waiting. Downloads run on workers of
// their own, up to MaxWorkers at once, made when needed; beyond that they wait in the order they
// came. With every transfer cut when it stops making progress (FtpsOptions::Stall), a printer
// whose file server stalls holds one worker for a short while and never delays the others'.
//
// Thread-safety: every operation may be called from any thread. mu_ guards the lanes and the
// queue and is never held while a download runs. The destructor ends every download and joins
// the workers.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tavlo {

class JobDownloads {
 public:
  using Work = std::function<void(std::stop_token)>;
  static constexpr size_t kMaxWorkers = 16;

  explicit JobDownloads(size_t maxWorkers = kMaxWorkers);
  ~JobDownloads();
  JobDownloads(const JobDownloads&) = delete;
  JobDownloads& operator=(const JobDownloads&) = delete;

  // The process-wide downloads, made on first use.
  static JobDownloads& Instance();

  // Runs work(stop) for printer `key`, on behalf of `owner` (the printer's monitor), once a
  // worker is free. Whatever that printer had under way is told to stop, and what it had waiting
  // is dropped.
  void Submit(const std::string& key, const void* owner, Work work);
  // Ends what `owner` has under way or waiting for `key` (a download of another owner of the same
  // key, such as the printer's next monitor, is left alone). Returns at once.
  void Cancel(const std::string& key, const void* owner);

  // For tests: downloads under way and waiting, workers made.
  size_t RunningForTest();
  size_t WaitingForTest();
  size_t WorkersForTest();

 private:
  struct Job {
    const void* Owner = nullptr;
    Work Fn;
    std::stop_source Stop;
  };
  struct Lane {
    std::optional<Job> Running;  // only its owner and stop source are used
    std::optional<Job> Waiting;
    bool Queued = false;  // the key is in ready_
  };

  void worker();
  // The next job to run, and its key; none once quitting.
  std::optional<std::pair<std::string, Job>> takeLocked() REQUIRES(mu_);
  void finishLocked(const std::string& key) REQUIRES(mu_);
  void growLocked() REQUIRES(mu_);

  const size_t maxWorkers_;
  Mutex mu_;
  CondVar cv_;
  std::map<std::string, Lane> lanes_ GUARDED_BY(mu_);
  std::deque<std::string> ready_ GUARDED_BY(mu_);  // keys with a job waiting, in the order they came
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  bool quit_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
};

}  // namespace tavlo
