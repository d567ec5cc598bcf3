#include "app/desktop_adapter.h"

#include "app/supervisor.h"
#include "app/update.h"
#include "cloud/firebase.h"

namespace tavlo {

HubState SupervisorDesktop::State() {
  HubState s;
  s.SignedIn = sup_.Account().SignedIn();
  std::tie(s.Total, s.Online) = sup_.PrinterCounts();
  if (auto u = sup_.Updates().Available()) s.Update = UpdateOffer{u->Version, u->URL};
  return s;
}

std::string SupervisorDesktop::PanelURL() { return panelURL(sup_.GetSettings()); }

}  // namespace tavlo
