// The panel's request handling without any HTTP library: the Host and "X-Tavlo" checks, the
// security headers, the panel login (sessions, setup code, rate limits) and every route. web.cpp
// feeds it parsed requests and writes back what it returns.
//
// Thread-safety: Serve() may run on many threads at once. mu_ guards sessions_, attempts_ and
// devices_ and is held only for a table lookup or update, never across a sign-in, a save or a hash.
// Panel password and setup-code checks go through the gate (login_gate.h), which limits them
// over all addresses and hashes on a thread of its own. Actions that outlast the answer
// (reload, show, quit) go to the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/settings.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/record.h"
#include "panel/login_gate.h"

namespace tavlo {

// What the panel acts on; the program's is the Supervisor (app/panel_adapter.cpp), tests may give
// their own.
class PanelBackend {
 public:
  virtual ~PanelBackend() = default;
  virtual Settings& GetSettings() = 0;
  virtual Record Status() = 0;
  virtual bool SignedIn() = 0;  // the account client, for the pairing start
  virtual Result<> SignIn(const std::string& email, const std::string& password) = 0;
  virtual void SignOut() = 0;
  virtual void ReloadPrinters() = 0;
  virtual Record PairStart() = 0;   // the pairing status record
  virtual Record PairStatus() = 0;
  virtual std::optional<std::string> UpdateURL() = 0;  // the known offer's address (may be "")
  // Why no sign-in can work in this build ("" when it can): shown instead of trying.
  virtual std::string AccountProblem() { return ""; }
  // The settings' shared printers changed.
  virtual void SharingChanged() {}
};

struct PanelOptions {
  // Process actions; tests replace them. Defaults: openBrowser(panel URL), openBrowser(url),
  // ending the process with exit code 0.
  std::function<void()> Show;
  std::function<void(const std::string&)> OpenURL;
  std::function<void()> Quit;
  std::chrono::milliseconds QuitDelay{200};
  // GET /api/status answers from the last record this young (any POST drops it): the record
  // costs far more to build than to send, and the page reads it only every 4 s. 0: never.
  std::chrono::milliseconds StatusCacheFor{250};
  size_t MaxSessions = 4096;
  size_t MaxAddresses = 4096;
  size_t MaxDevices = 256;  // browsers known from a login
  // Panel password and setup-code checks over all addresses.
  LoginGateOptions Checks;
};

struct PanelRequest {
  std::string Method;
  std::string Target;  // path and query
  std::string Host;    // the Host header
  int HostHeaders = 1;  // how many Host headers came
  std::optional<std::string> XTavlo;
  std::vector<std::string> Cookies;  // every Cookie header, in order
  std::string Body;
  bool BodyTooLarge = false;  // reads as an empty object
  std::string Client;         // the remote address without the port
};

struct PanelResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::function<void()> AfterWrite;  // runs once the answer has been written
};

class PanelHandler {
 public:
  static constexpr auto kSessionLife = std::chrono::hours(12);
  // A browser that logged in is known this long after its last login, until this many wrong
  // passwords come with its token.
  static constexpr auto kDeviceLife = std::chrono::days(30);
  static constexpr int kDeviceFailures = 3;
  static constexpr auto kFailureWindow = std::chrono::seconds(300);
  static constexpr int kMaxFailures = 8;

  PanelHandler(PanelBackend& backend, PanelOptions opt = {});

  // The answer to one request. GETs are answered on the calling thread; the panel login and
  // setup wait for their turn at the gate without holding a thread; other POSTs run on the
  // blocking pool. `req` must outlive the returned awaitable.
  asio::awaitable<PanelResponse> Serve(const PanelRequest& req);

  // Refuses waiting and later password checks (the server is stopping).
  void Stop() { gate_.Stop(); }

  // The page with the build settings filled in, as served at "/".
  const std::string& Page() const { return page_; }

  // Hooks for tests of the login rate limit and its table.
  void FailForTest(const std::string& client) { fail(client); }
  bool RateLimitedForTest(const std::string& client) { return rateLimited(client); }
  size_t AddressCountForTest();

 private:
  // A browser known from a login (its "tavlo_device" token).
  struct Device {
    MonoTime End;
    int Failures = 0;  // wrong passwords since its last login, those being checked included
  };

  PanelResponse handle(const PanelRequest& req);
  // The answer to a request refused before any route (Host, "X-Tavlo"), if it is refused.
  std::optional<PanelResponse> refused(const PanelRequest& req) const;
  static PanelResponse secured(PanelResponse res);
  asio::awaitable<PanelResponse> passwordLogin(const PanelRequest& req);
  asio::awaitable<PanelResponse> passwordSetup(const PanelRequest& req);

  bool hostOK(const PanelRequest& req) const;
  bool authed(const PanelRequest& req);
  bool rateLimited(const std::string& client);
  bool rateLimitedLocked(const std::string& client) REQUIRES(mu_);
  // An attempt counts as a failure from before it is checked until endAttempt (a success, or
  // a check that never ran). None when the address is limited; otherwise the gate's lane: known
  // for a browser token from an earlier login, else fresh when the address had no failure
  // within its window before this attempt. A known token's attempt counts against it too.
  std::optional<LoginGate::Lane> beginAttempt(const std::string& client, const std::string& device = "");
  void endAttempt(const std::string& client, const std::string& device = "");
  // Marks the browser known (a new token, or `device` again), with its cookie on `res`.
  void knowDevice(PanelResponse& res, const std::string& device);
  void fail(const std::string& client);
  void failLocked(const std::string& client) REQUIRES(mu_);
  std::string newSession(PanelResponse& res);
  PanelResponse route(const PanelRequest& req, const std::string& path);

  PanelBackend& b_;
  const PanelOptions opt_;
  const bool loopback_;
  std::string page_;

  PanelResponse status();
  void dropStatus();

  Mutex statusMu_;
  std::string statusBody_ GUARDED_BY(statusMu_);
  std::chrono::steady_clock::time_point statusAt_ GUARDED_BY(statusMu_){};

  Mutex mu_;
  std::map<std::string, MonoTime> sessions_ GUARDED_BY(mu_);  // token -> end (monotonic)
  std::map<std::string, std::deque<MonoTime>> attempts_ GUARDED_BY(mu_);
  std::map<std::string, Device> devices_ GUARDED_BY(mu_);  // browser token -> its state

  LoginGate gate_;  // last: its thread is joined before the fields above go
};

// Fills the page's placeholders: the store address, its QR code and the download page.
std::string panelPage();

}  // namespace tavlo
