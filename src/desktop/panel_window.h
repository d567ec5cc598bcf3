// The panel in a window of its own (WebKitGTK), at most one at a time.
#pragma once

#include <string>

namespace tavlo {

struct PanelWindowOptions {
  std::string DataDir;  // browser data goes to DataDir/"webview"; "" = dataDir()
};

// Shows the panel at url: raises the window when there is one, else makes it. Without a desktop
// loop, or when the window cannot be made, logs so and opens the browser instead. Any thread.
void showPanel(const std::string& url, const PanelWindowOptions& opt = {});

}  // namespace tavlo
