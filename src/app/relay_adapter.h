// The Supervisor as the remote side sees it (remote/relay_backend.h).
#pragma once

#include "remote/relay_backend.h"

namespace tavlo {

class Supervisor;

class RelayAdapter : public RelayBackend {
 public:
  explicit RelayAdapter(Supervisor& sup) : sup_(sup) {}
  bool DevMode() override;
  Firebase& Account() override;
  SettingsData CurrentSettings() override;
  std::vector<std::string> WatchedIDs() override;
  std::shared_ptr<Monitor> MonitorFor(const std::string& printerID) override;
  void ReloadPrinters() override;

 private:
  Supervisor& sup_;
};

}  // namespace tavlo
