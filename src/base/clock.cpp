/*
 * Gives the wall and monotonic time from the system clocks or, while a FakeClock lives, from two
 * process-wide atomic counters, and turns wall times into local text. One flag picks the source
 * for both clocks on each call. FakeClock fills both counters before it raises the flag with
 * release order, so a reader that sees the flag also finds the start values.
 */
#include "base/clock.h"

#include "base/platform.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tavlo {
namespace {
std::atomic<bool> g_fake{false};
std::atomic<int64_t> g_fakeNanos{0};
std::atomic<int64_t> g_fakeMonoNanos{0};
}  // namespace

TimePoint now() {
  if (g_fake.load(std::memory_order_acquire)) {
    return TimePoint{std::chrono::duration_cast<SysClock::duration>(
        std::chrono::nanoseconds{g_fakeNanos.load(std::memory_order_acquire)})};
  }
  return SysClock::now();
}

MonoTime monoNow() {
  if (g_fake.load(std::memory_order_acquire)) {
    return MonoTime{std::chrono::duration_cast<MonoClock::duration>(
        std::chrono::nanoseconds{g_fakeMonoNanos.load(std::memory_order_acquire)})};
  }
  return MonoClock::now();
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string formatLocalTime(TimePoint t, const char* format) {
  std::time_t tt = SysClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm = localTime(tt);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  // strftime returns 0 when the text does not fit the 64 bytes, which gives an empty string.
  return std::string(buf, n);
}

std::string localRFC3339(TimePoint t) {
  using namespace std::chrono;
  // floor rounds down, not toward zero, so nanos is never negative: 0.25 s before the epoch gives
  // -1 s and 750000000 ns.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = SysClock::to_time_t(secs);
  long off = 0;
  std::tm tm = localTime(tt, &off);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (nanos > 0) {
    char frac[32];
    // Nine padded digits keep the place value: 50000000 ns becomes ".050000000", then ".05"; nanos
    // > 0 stops the trimming before the dot.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (off == 0) return out + "Z";
  char zone[32];
  // The sign is written apart because -1800 / 3600 is 0 and would lose it: -1800 gives "-00:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

FakeClock::FakeClock(TimePoint start) {
  Set(start);
  // Starts where the real monotonic clock is, so that times taken before stay in the past.
  g_fakeMonoNanos.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count(),
      std::memory_order_release);
  g_fake.store(true, std::memory_order_release);
}

FakeClock::~FakeClock() { g_fake.store(false, std::memory_order_release); }

void FakeClock::Set(TimePoint t) {
  g_fakeNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                    std::memory_order_release);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  g_fakeNanos.fetch_add(d.count(), std::memory_order_acq_rel);
  g_fakeMonoNanos.fetch_add(d.count(), std::memory_order_acq_rel);
}

}  // namespace tavlo
