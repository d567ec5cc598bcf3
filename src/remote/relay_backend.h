// What the remote side (relay session and account requests) needs of the hub. The program's is an
// adapter over the Supervisor (app/relay_adapter.h); tests may give their own. Every call may come
// from any task; none is made on an io thread except DevMode, WatchedIDs and MonitorFor, which
// return at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/printer.h"
#include "core/settings.h"

namespace tavlo {

class Firebase;

class RelayBackend {
 public:
  virtual ~RelayBackend() = default;
  // True while the printer list comes from the development file: nothing remote runs.
  virtual bool DevMode() = 0;
  // The account: sign-in state, ID token, user id and the request documents.
  virtual Firebase& Account() = 0;
  // Device id and the two remote switches, as they stand now.
  virtual SettingsData CurrentSettings() = 0;
  // The ids of the printers the hub watches now.
  virtual std::vector<std::string> WatchedIDs() = 0;
  // The watched printer whose id equals `printerID` regardless of letter case, or nullptr.
  virtual std::shared_ptr<Monitor> MonitorFor(const std::string& printerID) = 0;
  // Re-reads the printer list from the account (blocking); sends a fresh "beat" when done.
  virtual void ReloadPrinters() = 0;
};

}  // namespace tavlo
