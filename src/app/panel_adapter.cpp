#include "app/panel_adapter.h"

#include "app/desktop_adapter.h"
#include "base/log.h"
#include "app/supervisor.h"
#include "app/update.h"
#include "cloud/firebase.h"
#include "cloud/pair.h"
#include "panel/web.h"

namespace tavlo {

namespace {

class SupervisorBackend : public PanelBackend {
 public:
  explicit SupervisorBackend(Supervisor& s) : sup_(s) {}
  Settings& GetSettings() override { return sup_.GetSettings(); }
  Record Status() override { return sup_.Status(); }
  bool SignedIn() override { return sup_.Account().SignedIn(); }
  Result<> SignIn(const std::string& email, const std::string& password) override {
    return sup_.SignIn(email, password);
  }
  void SignOut() override { sup_.SignOut(); }
  void ReloadPrinters() override { sup_.ReloadPrinters(); }
  void SharingChanged() override { sup_.ApplySharing(); }
  Record PairStart() override { return sup_.GetPairing().Start().ToRecord(); }
  Record PairStatus() override { return sup_.GetPairing().Status().ToRecord(); }
  std::string AccountProblem() override {
    return sup_.Account().Config().Configured() ? std::string() : std::string(kNoAccountProject);
  }
  std::optional<std::string> UpdateURL() override {
    auto u = sup_.Updates().Available();
    if (!u) return std::nullopt;
    return u->URL;
  }

 private:
  Supervisor& sup_;
};

}  // namespace

Result<> serve(Supervisor& sup) {
  // Lives as long as the process: connections may still run when serve returns.
  auto* backend = new SupervisorBackend(sup);
  PanelOptions opt;
  Settings& settings = sup.GetSettings();
  opt.Show = [&settings] { showPanel(panelURL(settings)); };
  auto* server = new PanelServer(*backend, std::move(opt));
  if (auto r = server->Listen(); !r) return r;
  logf("Panel: %s", panelURL(sup.GetSettings()).c_str());
  return server->Wait();
}

}  // namespace tavlo
