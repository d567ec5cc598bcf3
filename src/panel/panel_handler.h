// The panel's request handling without any HTTP library: the Host and "X-Tavlo" checks, the
// security headers, the panel login (sessions, setup code, rate limit) and every route. web.cpp
// feeds it parsed requests and writes back what it returns.
//
// Thread-safety: Handle() may run on many threads at once. mu_ guards sessions_ and attempts_
// and is held only for a table lookup or update, never across a sign-in, a save or a hash.
// Actions that outlast the answer (reload, show, quit) go to the blocking pool.
#pragma once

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
  static constexpr auto kFailureWindow = std::chrono::seconds(300);
  static constexpr int kMaxFailures = 8;

  PanelHandler(PanelBackend& backend, PanelOptions opt = {});

  PanelResponse Handle(const PanelRequest& req);

  // The page with the build settings filled in, as served at "/".
  const std::string& Page() const { return page_; }

  // Hooks for tests of the login rate limit and its table.
  void FailForTest(const std::string& client) { fail(client); }
  bool RateLimitedForTest(const std::string& client) { return rateLimited(client); }
  size_t AddressCountForTest();

 private:
  bool hostOK(const PanelRequest& req) const;
  bool authed(const PanelRequest& req);
  bool rateLimited(const std::string& client);
  bool rateLimitedLocked(const std::string& client) REQUIRES(mu_);
  // An attempt counts as a failure from before it is checked until endAttempt (a success).
  bool beginAttempt(const std::string& client);
  void endAttempt(const std::string& client);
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
};

// Fills the page's placeholders: the store address, its QR code and the download page.
std::string panelPage();

}  // namespace tavlo
