// Settings. One Settings exists per process, made by loadSettings and shared
// by pointer. Every field is read and written under mu (see SettingsData); Save holds mu for the
// whole write, so two saves never interleave and a half-written file never replaces a good one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace tavlo {

// "settings.json" in the data folder (base/platform.h: dataDir).
std::string settingsPath();

// A loopback panel host is exactly "127.0.0.1", "localhost" or "::1" (byte-exact).
bool isLoopbackPanelHost(const std::string& host);

struct SettingsData {
  std::string Email;
  std::string Uid;
  std::string DeviceId;
  std::string Language;
  std::string PanelHost;
  int PanelPort = 0;
  std::string PanelPasswordHash;
  std::string SetupCode;  // left out of the file when empty
  double PollActiveSeconds = 0;
  double PollIdleSeconds = 0;
  bool DisableRemoteControl = false;  // left out when false
  bool DisableRemoteCamera = false;   // left out when false
  // Keys (PrinterInfo::Key()) of the Bambu Lab printers whose connection the hub shares with
  // other tools on the network; left out when empty.
  std::vector<std::string> SharedPrinters;

  bool PanelRequiresPassword() const { return !isLoopbackPanelHost(PanelHost); }
};

// The file's text for `d`: fixed key order, two-space indentation, shortest numbers, <>& escaped.
std::string encodeSettings(const SettingsData& d);
// Reads what it can: keys matched without regard to case, unknown keys ignored, a value of the
// wrong kind leaves its field empty; of a broken file the fields before the fault are kept.
SettingsData decodeSettings(const std::string& text);

class Settings {
 public:
  Settings() = default;
  explicit Settings(SettingsData d, std::string path = settingsPath());

  // A copy of every field, taken under mu.
  SettingsData Get() const;
  // Changes fields under mu, then (unless told not to) saves while still holding it.
  void Update(const std::function<void(SettingsData&)>& change, bool save = true);
  void Save();

  bool PanelRequiresPassword() const;
  // Never change while the hub runs.
  std::string PanelHost() const;
  int PanelPort() const;

  const std::string& Path() const { return path_; }

 private:
  void saveLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  SettingsData d_ GUARDED_BY(mu_);
  std::string path_;
};

// "http://127.0.0.1:%d/" with the panel port, whatever the panel host.
std::string panelURL(const Settings& s);

std::string newSetupCode();

// Reads (or makes) the settings, fills the defaults and writes the file back. Never fails.
std::shared_ptr<Settings> loadSettings();
std::shared_ptr<Settings> loadSettingsFrom(const std::string& path);

}  // namespace tavlo
