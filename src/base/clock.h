// The one clock seam: every "now" of the hub comes from here, so tests can set the time.
#pragma once

#include <atomic>
#include <chrono>

namespace tavlo {

using SysClock = std::chrono::system_clock;
using TimePoint = SysClock::time_point;

// The zero time: what parseTime gives for anything it cannot read.
inline constexpr TimePoint kZeroTime{};

TimePoint now();
int64_t unixSeconds(TimePoint t);

// While alive, now() returns the time this object holds. Not nestable.
class FakeClock {
 public:
  explicit FakeClock(TimePoint start);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void set(TimePoint t);
  void advance(std::chrono::nanoseconds d);
};

}  // namespace tavlo
