// The settings file: whatever it holds is read into settings, and the settings written back read
// again as the same settings (a number JSON cannot hold, such as an overflowing 1e400, is written
// as 0).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/settings.h"

namespace {

bool same(const tavlo::SettingsData& a, const tavlo::SettingsData& b) {
  auto eqNum = [](double written, double read) { return std::isfinite(written) ? written == read : read == 0; };
  return a.Email == b.Email && a.Uid == b.Uid && a.DeviceId == b.DeviceId && a.Language == b.Language &&
         a.PanelHost == b.PanelHost && a.PanelPort == b.PanelPort && a.PanelPasswordHash == b.PanelPasswordHash &&
         a.SetupCode == b.SetupCode && eqNum(a.PollActiveSeconds, b.PollActiveSeconds) &&
         eqNum(a.PollIdleSeconds, b.PollIdleSeconds) && a.DisableRemoteControl == b.DisableRemoteControl &&
         a.DisableRemoteCamera == b.DisableRemoteCamera;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  SettingsData d = decodeSettings(std::string(reinterpret_cast<const char*>(data), size));
  std::string text = encodeSettings(d);
  if (!same(d, decodeSettings(text))) __builtin_trap();
  return 0;
}
