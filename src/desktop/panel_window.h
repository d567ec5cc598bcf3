// The panel in a window of its own (WebKitGTK), at most one at a time.
#pragma once

#include <string>

#include "desktop/desktop_module.h"

namespace tavlo {

// Shows the panel at url: raises the window when there is one, else makes it, with its browser
// data in hub.DataDir()/"webview". Without a desktop loop, or when the window cannot be made,
// logs so and opens the browser instead. Any thread; the hub must outlive the loop.
void showPanel(DesktopHub& hub, const std::string& url);

}  // namespace tavlo
