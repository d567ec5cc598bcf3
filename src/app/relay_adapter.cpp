/*
 * Passes each call from the remote side straight to the Supervisor. It caches nothing, so every
 * call sees the current settings and monitors.
 */
#include "app/relay_adapter.h"

#include "app/supervisor.h"

namespace tavlo {

bool RelayAdapter::DevMode() { return sup_.DevMode(); }
Firebase& RelayAdapter::Account() { return sup_.Account(); }
SettingsData RelayAdapter::CurrentSettings() { return sup_.GetSettings().Get(); }
std::vector<std::string> RelayAdapter::WatchedIDs() { return sup_.WatchedIDs(); }
std::shared_ptr<Monitor> RelayAdapter::MonitorFor(const std::string& printerID) { return sup_.MonitorFor(printerID); }
void RelayAdapter::ReloadPrinters() { sup_.ReloadPrinters(); }

}  // namespace tavlo
