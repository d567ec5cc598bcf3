#include "devices/jobfiles/job_downloads.h"

#include <utility>

namespace tavlo {

JobDownloads::JobDownloads(size_t maxWorkers) : maxWorkers_(maxWorkers == 0 ? 1 : maxWorkers) {}

JobDownloads::~JobDownloads() {
  std::vector<std::thread> workers;
  {
    MutexLock lk(mu_);
    quit_ = true;
    for (auto& [key, lane] : lanes_) {
      if (lane.Running) lane.Running->Stop.request_stop();
      lane.Waiting.reset();
    }
    ready_.clear();
    workers.swap(workers_);
  }
  cv_.SignalAll();
  for (auto& w : workers) w.join();
}

JobDownloads& JobDownloads::Instance() {
  // Never destroyed: downloads may still run while the process exits.
  static auto* d = new JobDownloads();
  return *d;
}

void JobDownloads::Submit(const std::string& key, const void* owner, Work work) {
  {
    MutexLock lk(mu_);
    if (quit_) return;
    Lane& lane = lanes_[key];
    if (lane.Running) lane.Running->Stop.request_stop();
    lane.Waiting = Job{owner, std::move(work), {}};
    if (!lane.Queued) {
      lane.Queued = true;
      ready_.push_back(key);
    }
    growLocked();
  }
  cv_.Signal();
}

void JobDownloads::Cancel(const std::string& key, const void* owner) {
  MutexLock lk(mu_);
  auto it = lanes_.find(key);
  if (it == lanes_.end()) return;
  Lane& lane = it->second;
  if (lane.Running && lane.Running->Owner == owner) lane.Running->Stop.request_stop();
  if (lane.Waiting && lane.Waiting->Owner == owner) lane.Waiting.reset();
  if (!lane.Running && !lane.Waiting && !lane.Queued) lanes_.erase(it);
}

// A worker more when every one is busy and the limit allows.
void JobDownloads::growLocked() {
  if (idle_ > 0 || workers_.size() >= maxWorkers_ || ready_.empty()) return;
  ++idle_;  // counted as idle from now: it takes the next job
  workers_.emplace_back([this] { worker(); });
}

void JobDownloads::worker() {
  for (;;) {
    std::optional<std::pair<std::string, Job>> next;
    {
      MutexLock lk(mu_);
      next = takeLocked();
      if (!next) return;
    }
    next->second.Fn(next->second.Stop.get_token());
    next->second.Fn = nullptr;  // what it holds goes before the lock is taken again
    MutexLock lk(mu_);
    finishLocked(next->first);
  }
}

std::optional<std::pair<std::string, JobDownloads::Job>> JobDownloads::takeLocked() {
  for (;;) {
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return quit_ || !ready_.empty(); });
    if (quit_) return std::nullopt;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = lanes_.find(key);
    if (it == lanes_.end()) continue;
    Lane& lane = it->second;
    lane.Queued = false;
    if (!lane.Waiting || lane.Running) {
      // Cancelled while waiting; or its printer's download still runs on another worker, which
      // queues the key again when it ends.
      if (!lane.Waiting && !lane.Running) lanes_.erase(it);
      continue;
    }
    Job job = std::move(*lane.Waiting);
    lane.Waiting.reset();
    lane.Running = Job{job.Owner, {}, job.Stop};
    --idle_;
    ++running_;
    growLocked();
    return std::make_pair(std::move(key), std::move(job));
  }
}

void JobDownloads::finishLocked(const std::string& key) {
  --running_;
  ++idle_;
  auto it = lanes_.find(key);
  if (it == lanes_.end()) return;
  Lane& lane = it->second;
  lane.Running.reset();
  if (lane.Waiting && !lane.Queued) {
    lane.Queued = true;
    ready_.push_back(key);
    cv_.Signal();
  } else if (!lane.Waiting && !lane.Queued) {
    lanes_.erase(it);
  }
}

size_t JobDownloads::RunningForTest() {
  MutexLock lk(mu_);
  return running_;
}

size_t JobDownloads::WaitingForTest() {
  MutexLock lk(mu_);
  size_t n = 0;
  for (auto& [key, lane] : lanes_) n += lane.Waiting ? 1 : 0;
  return n;
}

size_t JobDownloads::WorkersForTest() {
  MutexLock lk(mu_);
  return workers_.size();
}

}  // namespace tavlo
