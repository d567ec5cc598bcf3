#include "app/entry.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "base/http_client.h"
#include "base/platform.h"

namespace tavlo {
namespace {

struct FlagDef {
  const char* Name;
  const char* Help;
  bool FlagValues::*Field;
};

constexpr FlagDef kFlags[] = {
    {"no-tray", "görev çubuğu simgesi olmadan çalış", &FlagValues::NoTray},
    {"open", "açılışta paneli tarayıcıda aç", &FlagValues::Open},
};

bool parseBool(const std::string& v, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

std::string usageText(const std::string& program) {
  std::string s = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) s += std::string("  -") + f.Name + "\n    \t" + f.Help + "\n";
  return s;
}

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  const std::string program = args.empty() ? "varnitel-tavlo" : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.ExitCode = 2;
      r.Message = "bad flag syntax: " + a + "\n" + usageText(program);
      return r;
    }
    if (name == "h" || name == "help") {
      r.ExitCode = 0;
      r.Message = usageText(program);
      return r;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.Name) def = &f;
    }
    if (!def) {
      r.ExitCode = 2;
      r.Message = "flag provided but not defined: -" + name + "\n" + usageText(program);
      return r;
    }
    bool v = true;
    if (hasValue && !parseBool(value, v)) {
      r.ExitCode = 2;
      r.Message = "invalid boolean value \"" + value + "\" for -" + name + ": parse error\n" + usageText(program);
      return r;
    }
    r.Flags.*(def->Field) = v;
  }
  return r;
}

bool alreadyRunning(const Settings& s) {
  int port = s.PanelPort();
  if (port <= 0 || port > 65535) return false;
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  bool ok = false;
  sock.async_connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)},
                     [&ok](const boost::system::error_code& ec) { ok = !ec; });
  io.run_for(std::chrono::milliseconds(500));
  return ok;
}

namespace {

bool postToPanel(const Settings& s, const char* path) {
  if (!isLoopbackPanelHost(s.PanelHost())) return false;
  HttpRequest req;
  req.Method = "POST";
  req.URL = panelURL(s) + path;
  req.Headers = {{"X-Tavlo", "1"}};
  req.Timeout = std::chrono::seconds(3);
  req.MaxBody = 4096;
  auto r = httpDo(req);
  return r && r->Status == 200;
}

}  // namespace

bool requestShow(const Settings& s) { return postToPanel(s, "api/show"); }

bool requestQuit(const Settings& s) { return postToPanel(s, "api/quit"); }

void handOver(const Settings& s, bool starting) {
  auto until = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    if (requestShow(s)) return;
    // Only a loopback panel takes the request; the first copy may also have ended meanwhile.
    if (!starting || !isLoopbackPanelHost(s.PanelHost()) || std::chrono::steady_clock::now() >= until ||
        waitInstanceGone(s.PanelPort(), std::chrono::milliseconds(0)).value_or(true)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  openBrowser(panelURL(s));
}

}  // namespace tavlo
