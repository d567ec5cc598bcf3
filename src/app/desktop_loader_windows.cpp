// The Windows edition links the desktop face into the program: the notification area and the
// system's windows cost nothing to load, and every Windows session has a desktop.
#include "app/desktop_loader.h"

extern "C" tavlo::DesktopModule* tavloDesktopModule(int version, tavlo::DesktopHub* hub);

namespace tavlo {

bool desktopSession() { return true; }

DesktopModule* loadDesktopModule(DesktopHub& hub, std::string& why) {
  DesktopModule* module = tavloDesktopModule(kDesktopModuleVersion, &hub);
  if (!module) why = "masaüstü bölümü başlatılamadı";
  return module;
}

}  // namespace tavlo
