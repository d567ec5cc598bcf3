// An event sink that records what monitors hand it (events, live jobs), for tests of the
// monitors without the event hub. Thread-safe: monitors call it from their own threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"

namespace tavlo::test {

class RecordingSink : public EventSink {
 public:
  struct Live {
    std::string id, name;
    Record job;
  };

  void Emit(Event e) override {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  void UpdateLiveJob(const std::string& id, const std::string& name, Record job) override {
    std::lock_guard lk(mu);
    lives.push_back({id, name, std::move(job)});
  }
  bool RelayLive() override { return relay.load(); }

  std::vector<std::string> types() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.Type);
    return out;
  }
  std::vector<Event> snapshot() {
    std::lock_guard lk(mu);
    return events;
  }
  size_t liveCount() {
    std::lock_guard lk(mu);
    return lives.size();
  }
  void clear() {
    std::lock_guard lk(mu);
    events.clear();
    lives.clear();
  }

  std::mutex mu;
  std::vector<Event> events;
  std::vector<Live> lives;
  std::atomic<bool> relay{false};  // what RelayLive() answers
};

}  // namespace tavlo::test
