#include "core/settings.h"

#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"

namespace tavlo {
namespace {

using nlohmann::json;

void randomBytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) {
    // The system source never fails in practice; fall back to the kernel's directly.
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f) {
      (void)std::fread(out, 1, static_cast<size_t>(n), f);
      std::fclose(f);
    }
  }
}

std::string newDeviceID() {
  unsigned char b[6];
  randomBytes(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string s = "tavlo-";
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

void appendQuoted(std::string& out, const std::string& s) { appendJSONString(out, s, {.EscapeHTML = true}); }

// Shortest text that reads back as the same double; plain notation for ordinary magnitudes.
void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;  // JSON has no infinities; such a value cannot come from a file
  char buf[64];
  double a = std::fabs(v);
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, r.ptr);
}

// A file that lists more printers than anyone has is not read beyond this.
constexpr size_t kMaxSharedPrinters = 256;

void take(SettingsData& d, const std::string& key, const json& v) {
  auto str = [&](std::string& field) { field = v.is_string() ? v.get<std::string>() : std::string{}; };
  auto number = [&](double& field) { field = v.is_number() ? v.get<double>() : 0.0; };
  auto boolean = [&](bool& field) { field = v.is_boolean() && v.get<bool>(); };
  if (asciiEqualFold(key, "email")) str(d.Email);
  else if (asciiEqualFold(key, "uid")) str(d.Uid);
  else if (asciiEqualFold(key, "deviceId")) str(d.DeviceId);
  else if (asciiEqualFold(key, "language")) str(d.Language);
  else if (asciiEqualFold(key, "panelHost")) str(d.PanelHost);
  else if (asciiEqualFold(key, "panelPort")) {
    // Only a whole number that fits an int is a port; anything else leaves it unset.
    d.PanelPort = 0;
    if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n >= INT32_MIN && n <= INT32_MAX) d.PanelPort = static_cast<int>(n);
    } else if (v.is_number_float()) {
      double f = v.get<double>();
      if (std::trunc(f) == f && f >= INT32_MIN && f <= INT32_MAX) d.PanelPort = static_cast<int>(f);
    }
  } else if (asciiEqualFold(key, "panelPasswordHash")) str(d.PanelPasswordHash);
  else if (asciiEqualFold(key, "setupCode")) str(d.SetupCode);
  else if (asciiEqualFold(key, "pollActiveSeconds")) number(d.PollActiveSeconds);
  else if (asciiEqualFold(key, "pollIdleSeconds")) number(d.PollIdleSeconds);
  else if (asciiEqualFold(key, "disableRemoteControl")) boolean(d.DisableRemoteControl);
  else if (asciiEqualFold(key, "disableRemoteCamera")) boolean(d.DisableRemoteCamera);
  else if (asciiEqualFold(key, "sharedPrinters")) {
    d.SharedPrinters.clear();
    if (!v.is_array()) return;
    for (const json& e : v) {
      if (d.SharedPrinters.size() >= kMaxSharedPrinters) break;
      if (e.is_string() && !e.get_ref<const std::string&>().empty() && e.get_ref<const std::string&>().size() <= 256) {
        d.SharedPrinters.push_back(e.get<std::string>());
      }
    }
  }
}

}  // namespace

// The most that is read of a settings file (ours is under 1 KB).
constexpr size_t kSettingsFileLimit = 256 * 1024;

std::string settingsPath() { return dataDir() + "/settings.json"; }

bool isLoopbackPanelHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string encodeSettings(const SettingsData& d) {
  std::string out = "{\n";
  bool first = true;
  auto key = [&](const char* k) {
    if (!first) out += ",\n";
    first = false;
    out += "  \"";
    out += k;
    out += "\": ";
  };
  key("email"), appendQuoted(out, d.Email);
  key("uid"), appendQuoted(out, d.Uid);
  key("deviceId"), appendQuoted(out, d.DeviceId);
  key("language"), appendQuoted(out, d.Language);
  key("panelHost"), appendQuoted(out, d.PanelHost);
  key("panelPort"), out += std::to_string(d.PanelPort);
  key("panelPasswordHash"), appendQuoted(out, d.PanelPasswordHash);
  if (!d.SetupCode.empty()) key("setupCode"), appendQuoted(out, d.SetupCode);
  key("pollActiveSeconds"), appendNumber(out, d.PollActiveSeconds);
  key("pollIdleSeconds"), appendNumber(out, d.PollIdleSeconds);
  if (d.DisableRemoteControl) key("disableRemoteControl"), out += "true";
  if (d.DisableRemoteCamera) key("disableRemoteCamera"), out += "true";
  if (!d.SharedPrinters.empty()) {
    key("sharedPrinters"), out += "[";
    for (size_t i = 0; i < d.SharedPrinters.size(); ++i) {
      out += i ? ", " : "";
      appendQuoted(out, d.SharedPrinters[i]);
    }
    out += "]";
  }
  out += "\n}";
  return out;
}

SettingsData decodeSettings(const std::string& text) {
  SettingsData d;
  // The callback sees each top-level member as soon as it is complete, so a file cut short keeps
  // the members before the cut.
  std::string pendingKey;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      pendingKey = parsed.get<std::string>();
    } else if (depth == 1 && event == json::parse_event_t::value) {
      take(d, pendingKey, parsed);
    } else if (depth == 1 && (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end)) {
      take(d, pendingKey, parsed);
    }
    return true;
  };
  json partial = json::parse(text, cb, /*allow_exceptions=*/false);
  (void)partial;  // the members were taken by the callback
  return d;
}

Settings::Settings(SettingsData d, std::string path) : d_(std::move(d)), path_(std::move(path)) {}

SettingsData Settings::Get() const {
  MutexLock lock(mu_);
  return d_;
}

void Settings::Update(const std::function<void(SettingsData&)>& change, bool save) {
  MutexLock lock(mu_);
  change(d_);
  if (save) saveLocked();
}

void Settings::Save() {
  MutexLock lock(mu_);
  saveLocked();
}

void Settings::saveLocked() { (void)writeFileAtomic(path_, encodeSettings(d_), /*durable=*/true); }

bool Settings::PanelRequiresPassword() const {
  MutexLock lock(mu_);
  return d_.PanelRequiresPassword();
}

std::string Settings::PanelHost() const {
  MutexLock lock(mu_);
  return d_.PanelHost;
}

int Settings::PanelPort() const {
  MutexLock lock(mu_);
  return d_.PanelPort;
}

std::string panelURL(const Settings& s) { return "http://127.0.0.1:" + std::to_string(s.PanelPort()) + "/"; }

std::string newSetupCode() {
  unsigned char b[4];
  randomBytes(b, sizeof b);
  uint32_t n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", n % 1000000u);
  return buf;
}

std::shared_ptr<Settings> loadSettings() { return loadSettingsFrom(settingsPath()); }

std::shared_ptr<Settings> loadSettingsFrom(const std::string& path) {
  SettingsData d;
  // A file over the limit is not ours (ours is under 1 KB): the defaults, like a broken file.
  bool tooBig = false;
  if (auto text = readFileBounded(path, kSettingsFileLimit, &tooBig); text && !tooBig) d = decodeSettings(*text);
  if (d.DeviceId.empty()) d.DeviceId = newDeviceID();
  if (d.Language.empty()) d.Language = "tr";
  if (d.PanelHost.empty()) d.PanelHost = "127.0.0.1";
  if (d.PanelPort == 0) d.PanelPort = 8765;
  if (d.PollActiveSeconds == 0) d.PollActiveSeconds = 2;
  if (d.PollIdleSeconds == 0) d.PollIdleSeconds = 15;
  if (d.PanelRequiresPassword() && d.PanelPasswordHash.empty() && d.SetupCode.empty()) d.SetupCode = newSetupCode();
  auto s = std::make_shared<Settings>(std::move(d), path);
  s->Save();
  return s;
}

}  // namespace tavlo
