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
    std::string Id, Name;
    Record Job;
  };

  void Emit(Event e) override {
    std::lock_guard lk(Mu);
    Events.push_back(std::move(e));
  }
  void UpdateLiveJob(const std::string& id, const std::string& name, Record job) override {
    std::lock_guard lk(Mu);
    Lives.push_back({id, name, std::move(job)});
  }
  bool RelayLive() override { return Relay.load(); }

  std::vector<std::string> Types() {
    std::lock_guard lk(Mu);
    std::vector<std::string> out;
    for (auto& e : Events) out.push_back(e.Type);
    return out;
  }
  std::vector<Event> Snapshot() {
    std::lock_guard lk(Mu);
    return Events;
  }
  size_t LiveCount() {
    std::lock_guard lk(Mu);
    return Lives.size();
  }
  void Clear() {
    std::lock_guard lk(Mu);
    Events.clear();
    Lives.clear();
  }

  std::mutex Mu;
  std::vector<Event> Events;
  std::vector<Live> Lives;
  std::atomic<bool> Relay{false};  // what RelayLive() answers
};

}  // namespace tavlo::test
