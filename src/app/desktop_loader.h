// Finding and loading the desktop module (desktop/desktop_module.h); one implementation per
// platform.
#pragma once

#include <string>

#include "desktop/desktop_module.h"

namespace tavlo {

// True when the session names a display that the module could open.
bool desktopSession();

// Loads the module that sits beside the program (or in its library folder when installed under a
// prefix) and asks it for its DesktopModule. nullptr, with the reason in `why`, when the module
// or one of the libraries it needs is missing, or it is of another version.
DesktopModule* loadDesktopModule(DesktopHub& hub, std::string& why);

}  // namespace tavlo
