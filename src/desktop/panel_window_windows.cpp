// The panel window needs WebView2, which this edition is not built against: the panel opens in
// the default browser instead, as it does wherever no window can be made.
#include "desktop/panel_window.h"

namespace tavlo {

void showPanel(DesktopHub& hub, const std::string& url) {
  hub.Log("WebView2 açılamadı — panel tarayıcıda açılıyor");
  hub.OpenBrowser(url);
}

}  // namespace tavlo
