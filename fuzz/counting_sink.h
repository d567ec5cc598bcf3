// The event sink of the monitor targets: keeps nothing, but reads every event and record it is
// given the way the event hub would.
#pragma once

#include <string>

#include "core/events.h"

namespace tavlo::fuzz {

class CountingSink : public EventSink {
 public:
  void Emit(Event e) override {
    (void)e.Title("tr");
    if (e.Job) (void)e.Job->dump(-1, ' ', false, Record::error_handler_t::replace);
  }
  void UpdateLiveJob(const std::string&, const std::string&, Record job) override {
    (void)job.dump(-1, ' ', false, Record::error_handler_t::replace);
  }
  bool RelayLive() override { return true; }
};

}  // namespace tavlo::fuzz
