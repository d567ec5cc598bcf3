// The module's one exported function and the DesktopModule it returns: the desktop loop, the
// tray and the panel window of this folder behind the interface the program loads.
#include "desktop/desktop_module.h"

#include "desktop/desktop_loop.h"
#include "desktop/panel_window.h"
#include "desktop/tray.h"

namespace tavlo {
namespace {

class Module final : public DesktopModule {
 public:
  explicit Module(DesktopHub& hub) : hub_(hub) {}
  bool StartLoop() override { return startDesktopLoop(); }
  bool StartTray() override { return startTray(hub_); }
  void ShowPanel(const std::string& url) override { showPanel(hub_, url); }
  void RunLoop() override { runDesktopLoop(); }
  void QuitLoop() override { quitDesktopLoop(); }

 private:
  DesktopHub& hub_;
};

}  // namespace
}  // namespace tavlo

// Exported from the Linux module; the Windows edition links this folder into the program.
#if defined(_WIN32)
#define TAVLO_MODULE_ENTRY
#else
#define TAVLO_MODULE_ENTRY __attribute__((visibility("default")))
#endif

extern "C" TAVLO_MODULE_ENTRY tavlo::DesktopModule* tavloDesktopModule(int version, tavlo::DesktopHub* hub) {
  if (version != tavlo::kDesktopModuleVersion || !hub) return nullptr;
  // One desktop per process: the loop, the tray and the window slot are process-wide.
  static auto* module = new tavlo::Module(*hub);
  return module;
}
