// The Supervisor as the desktop face (tray, panel window) sees it.
#pragma once

#include "desktop/tray_status.h"

namespace tavlo {

class Supervisor;

class SupervisorDesktop : public DesktopHub {
 public:
  explicit SupervisorDesktop(Supervisor& s) : sup_(s) {}
  HubState State() override;
  std::string PanelURL() override;

 private:
  Supervisor& sup_;
};

}  // namespace tavlo
