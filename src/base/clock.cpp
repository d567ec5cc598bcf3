#include "base/clock.h"

namespace tavlo {
namespace {
std::atomic<bool> g_fake{false};
std::atomic<int64_t> g_fakeNanos{0};
}  // namespace

TimePoint now() {
  if (g_fake.load(std::memory_order_acquire)) {
    return TimePoint{std::chrono::duration_cast<SysClock::duration>(
        std::chrono::nanoseconds{g_fakeNanos.load(std::memory_order_acquire)})};
  }
  return SysClock::now();
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

FakeClock::FakeClock(TimePoint start) {
  set(start);
  g_fake.store(true, std::memory_order_release);
}

FakeClock::~FakeClock() { g_fake.store(false, std::memory_order_release); }

void FakeClock::set(TimePoint t) {
  g_fakeNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                    std::memory_order_release);
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  g_fakeNanos.fetch_add(d.count(), std::memory_order_acq_rel);
}

}  // namespace tavlo
