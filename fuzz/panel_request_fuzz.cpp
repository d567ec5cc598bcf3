// Panel requests as raw HTTP bytes: read as the server reads a connection's request (header and
// body limits), then answered by the request handler of a loopback panel (every route open) and
// of a LAN panel (login, setup code, sessions, rate limit). The backend is a stand-in that does
// nothing; the clock moves an hour per input so no rate limit or session carries over.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "base/runtime.h"
#include "panel/web.h"

namespace {

using namespace tavlo;

class QuietBackend : public PanelBackend {
 public:
  explicit QuietBackend(SettingsData d, const std::string& path) : settings_(std::move(d), path) {}
  Settings& GetSettings() override { return settings_; }
  Record Status() override { return Record{{"printers", Record::array()}, {"signedIn", false}}; }
  bool SignedIn() override { return false; }
  Result<> SignIn(const std::string&, const std::string&) override { return fail("no account", kAuthError); }
  void SignOut() override {}
  void ReloadPrinters() override {}
  Record PairStart() override { return Record{{"state", "error"}}; }
  Record PairStatus() override { return Record{{"state", ""}}; }
  std::optional<std::string> UpdateURL() override { return std::string("https://example.com/hub.exe"); }

 private:
  Settings settings_;
};

struct Panels {
  std::string Dir;
  std::unique_ptr<QuietBackend> LoopbackBackend, LanBackend;
  std::unique_ptr<PanelHandler> Loopback, Lan;
  FakeClock Clock{SysClock::now()};

  Panels() {
    // The settings files of the two panels, in the data folder scripts/fuzz.sh gives.
    const char* base = std::getenv("TAVLO_DATA_DIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/panel-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(tmpl.data());
    if (!dir) std::abort();
    Dir = dir;
    PanelOptions opt;
    opt.Show = [] {};
    opt.OpenURL = [](const std::string&) {};
    opt.Quit = [] {};
    opt.StatusCacheFor = {};
    SettingsData local;
    local.PanelHost = "127.0.0.1";
    local.PanelPort = 8765;
    LoopbackBackend = std::make_unique<QuietBackend>(local, Dir + "/loopback.json");
    Loopback = std::make_unique<PanelHandler>(*LoopbackBackend, opt);
    SettingsData lan = local;
    lan.PanelHost = "0.0.0.0";
    LanBackend = std::make_unique<QuietBackend>(lan, Dir + "/lan.json");
    Lan = std::make_unique<PanelHandler>(*LanBackend, opt);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  static Panels* panels = new Panels();  // lives for the whole run
  panels->Clock.Advance(std::chrono::hours(1));
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto req = parsePanelRequest(bytes, "192.0.2.7");
  if (!req) return 0;
  for (PanelHandler* h : {panels->Loopback.get(), panels->Lan.get()}) {
    // Answered as the server answers it, on the io threads (a password check waits for its turn
    // there without holding one).
    PanelResponse res = asio::co_spawn(Runtime::Instance().Io(), h->Serve(*req), asio::use_future).get();
    if (res.Status < 100 || res.Status > 599) __builtin_trap();
  }
  return 0;
}
