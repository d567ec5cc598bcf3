// The one clock seam: every "now" of the hub comes from here, so tests can set the time. Waits,
// ages and periods use monoNow(), which never jumps; times shown or stored use now().
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace tavlo {

using SysClock = std::chrono::system_clock;
using TimePoint = SysClock::time_point;

// The zero time: what parseTime gives for anything it cannot read.
inline constexpr TimePoint kZeroTime{};

TimePoint now();
int64_t unixSeconds(TimePoint t);

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// The monotonic time: unaffected when the system clock is set.
MonoTime monoNow();

// `t` in the local time zone through strftime `format` (whole seconds).
std::string formatLocalTime(TimePoint t, const char* format);
// `t` in the local time zone as RFC 3339: fraction without trailing zeros (none when zero), "Z"
// or the zone's offset.
std::string localRFC3339(TimePoint t);

// While alive, now() and monoNow() return the times this object holds. Not nestable.
class FakeClock {
 public:
  explicit FakeClock(TimePoint start);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // The system clock is set to `t` (a step either way): monoNow() does not move.
  void Set(TimePoint t);
  // Time passes: both clocks move on by `d`.
  void Advance(std::chrono::nanoseconds d);
};

}  // namespace tavlo
