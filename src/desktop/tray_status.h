// What the tray shows for a state of the hub: the status line, the tooltip, the update item and
// whether the icon is in colour. Kept apart from the toolkit so it can be checked alone.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tavlo {

struct UpdateOffer {
  std::string Version;
  std::string URL;  // may be ""
};

struct HubState {
  bool SignedIn = false;
  int Total = 0;   // printers watched
  int Online = 0;  // of them reachable
  std::optional<UpdateOffer> Update;
};

struct TrayView {
  std::string Status;
  std::string Tooltip;
  bool Colour = false;
  std::optional<std::string> UpdateTitle;  // shown only when set
};

TrayView trayView(const HubState& s);

}  // namespace tavlo
