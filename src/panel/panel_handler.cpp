#include "panel/panel_handler.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/platform.h"
#include "base/qr_svg.h"
#include "base/runtime.h"
#include "base/text.h"
#include "panel/password.h"
#include "panel_settings.h"

namespace tavlo {

extern const std::string_view kPanelPage;

namespace {

constexpr size_t kMaxBody = 65536;
constexpr const char* kTooMany = "Çok fazla deneme. 5 dakika bekleyin.";

enum class SetupOutcome { kWrongCode, kTooShort, kNotHashed, kTaken, kStored };

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void replaceAll(std::string& s, std::string_view what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

PanelResponse text(int status, std::string body) {
  return PanelResponse{status, "text/plain; charset=utf-8", std::move(body) + "\n", {}, {}};
}

PanelResponse json(int status, const Record& v) {
  // Texts from printers may hold broken UTF-8; they are replaced rather than failing the answer.
  return PanelResponse{status, "application/json; charset=utf-8",
                       v.dump(-1, ' ', false, Record::error_handler_t::replace) + "\n", {}, {}};
}

PanelResponse ok() { return json(200, Record{{"ok", true}}); }
PanelResponse err(int status, const std::string& msg) { return json(status, Record{{"error", msg}}); }

Record readBody(const PanelRequest& req) {
  if (req.BodyTooLarge || req.Body.empty() || req.Body.size() > kMaxBody) return Record::object();
  Record v = Record::parse(req.Body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Record::object();
  return v;
}

// A member of the right kind, else absent.
std::optional<std::string> str(const Record& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<bool> boolean(const Record& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

size_t codePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host without its port: "[::1]:8765" -> "[::1]", "a:1" -> "a"; a value that cannot be split, or
// whose port is not digits ("[::1]:evil.example"), stays whole.
std::string stripPort(const std::string& h) {
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return h;
    if (close + 1 == h.size()) return h;
    if (h[close + 1] == ':' && allDigits(std::string_view(h).substr(close + 2))) return h.substr(0, close + 1);
    return h;
  }
  size_t colon = h.find(':');
  if (colon == std::string::npos || h.find(':', colon + 1) != std::string::npos) return h;
  if (!allDigits(std::string_view(h).substr(colon + 1))) return h;
  return h.substr(0, colon);
}

std::string randomToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  unsigned char b64[48];
  int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  std::string t(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  while (!t.empty() && t.back() == '=') t.pop_back();
  for (char& c : t) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return t;
}

std::string pathOf(const PanelRequest& req) { return req.Target.substr(0, req.Target.find('?')); }

// The first cookie called `name` of all the Cookie headers.
std::optional<std::string> cookie(const std::vector<std::string>& headers, std::string_view name) {
  for (const std::string& h : headers) {
    size_t pos = 0;
    while (pos <= h.size()) {
      size_t end = h.find(';', pos);
      if (end == std::string::npos) end = h.size();
      std::string part(trim(h.substr(pos, end - pos)));
      size_t eq = part.find('=');
      if (eq != std::string::npos && part.substr(0, eq) == name) {
        std::string v = part.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
      }
      pos = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string panelPage() {
  std::string page(kPanelPage);
  replaceAll(page, "__TAVLO_APP_STORE_URL__", htmlEscape(TAVLO_APP_STORE_URL));
  replaceAll(page, "__TAVLO_DOWNLOAD_PAGE_URL__", htmlEscape(TAVLO_DOWNLOAD_PAGE_URL));
  replaceAll(page, "__TAVLO_APP_QR__", qrSVG(TAVLO_APP_STORE_URL));
  return page;
}

PanelHandler::PanelHandler(PanelBackend& backend, PanelOptions opt)
    : b_(backend), opt_(std::move(opt)), loopback_(isLoopbackPanelHost(backend.GetSettings().PanelHost())),
      page_(panelPage()), gate_(opt_.Checks) {}

bool PanelHandler::hostOK(const PanelRequest& req) const {
  if (!loopback_) return true;
  std::string h = asciiLower(stripPort(req.Host));
  // An IP literal cannot be produced by a rebinding attack, so the IPv6 loopback is as safe as
  // 127.0.0.1; it is what a browser sends when the panel listens on "::1".
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

bool PanelHandler::authed(const PanelRequest& req) {
  if (loopback_) return true;
  auto token = cookie(req.Cookies, "tavlo_session");
  if (!token || token->empty()) return false;
  MutexLock lk(mu_);
  auto it = sessions_.find(*token);
  return it != sessions_.end() && it->second > monoNow();
}

std::string PanelHandler::newSession(PanelResponse& res) {
  std::string token = randomToken();
  {
    MutexLock lk(mu_);
    MonoTime t = monoNow();
    if (sessions_.size() >= opt_.MaxSessions) {
      std::erase_if(sessions_, [t](const auto& kv) { return kv.second <= t; });
    }
    if (sessions_.size() >= opt_.MaxSessions) {
      // Still full of live sessions: the one that would end first goes.
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      sessions_.erase(oldest);
    }
    sessions_[token] = t + kSessionLife;
  }
  res.Headers.emplace_back("Set-Cookie", "tavlo_session=" + token +
                                             "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  return token;
}

bool PanelHandler::rateLimited(const std::string& client) {
  MutexLock lk(mu_);
  return rateLimitedLocked(client);
}

bool PanelHandler::rateLimitedLocked(const std::string& client) {
  auto it = attempts_.find(client);
  if (it == attempts_.end()) return false;
  MonoTime cutoff = monoNow() - kFailureWindow;
  auto& times = it->second;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  if (times.empty()) {
    attempts_.erase(it);
    return false;
  }
  return static_cast<int>(times.size()) >= kMaxFailures;
}

void PanelHandler::fail(const std::string& client) {
  MutexLock lk(mu_);
  failLocked(client);
}

void PanelHandler::failLocked(const std::string& client) {
  MonoTime t = monoNow();
  if (!attempts_.contains(client) && attempts_.size() >= opt_.MaxAddresses) {
    MonoTime cutoff = t - kFailureWindow;
    std::erase_if(attempts_, [cutoff](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
    if (attempts_.size() >= opt_.MaxAddresses) {
      auto stalest = std::min_element(attempts_.begin(), attempts_.end(), [](const auto& a, const auto& b) {
        return a.second.back() < b.second.back();
      });
      attempts_.erase(stalest);
    }
  }
  auto& times = attempts_[client];
  times.push_back(t);
  // Only the newest few matter for the limit.
  while (times.size() > static_cast<size_t>(4 * kMaxFailures)) times.pop_front();
}

// Counts the attempt as a failure before it is checked, so that many attempts at once from one
// address get no more checks than the limit; a successful one is taken back by endAttempt.
std::optional<LoginGate::Lane> PanelHandler::beginAttempt(const std::string& client, const std::string& device) {
  MutexLock lk(mu_);
  // Also drops the address's failures older than the window, and an address left without any.
  if (rateLimitedLocked(client)) return std::nullopt;
  LoginGate::Lane lane = attempts_.contains(client) ? LoginGate::Lane::kRepeat : LoginGate::Lane::kFresh;
  failLocked(client);
  if (device.empty()) return lane;
  auto known = devices_.find(device);
  if (known == devices_.end()) return lane;
  if (known->second.End <= monoNow() || known->second.Failures >= kDeviceFailures) {
    devices_.erase(known);
    return lane;
  }
  ++known->second.Failures;
  return LoginGate::Lane::kKnown;
}

void PanelHandler::endAttempt(const std::string& client, const std::string& device) {
  MutexLock lk(mu_);
  if (auto known = devices_.find(device); !device.empty() && known != devices_.end() && known->second.Failures > 0) {
    --known->second.Failures;
  }
  auto it = attempts_.find(client);
  if (it == attempts_.end() || it->second.empty()) return;
  it->second.pop_back();
  if (it->second.empty()) attempts_.erase(it);
}

void PanelHandler::knowDevice(PanelResponse& res, const std::string& device) {
  std::string token;
  {
    MutexLock lk(mu_);
    MonoTime t = monoNow();
    auto known = device.empty() ? devices_.end() : devices_.find(device);
    if (known != devices_.end()) {
      token = device;
    } else {
      token = randomToken();
      if (token.empty()) return;
      if (devices_.size() >= opt_.MaxDevices) {
        std::erase_if(devices_, [t](const auto& kv) { return kv.second.End <= t; });
      }
      if (devices_.size() >= opt_.MaxDevices) {
        auto oldest = std::min_element(devices_.begin(), devices_.end(),
                                       [](const auto& a, const auto& b) { return a.second.End < b.second.End; });
        devices_.erase(oldest);
      }
    }
    devices_[token] = Device{t + kDeviceLife, 0};
  }
  // Sent only to the login, where it picks the lane; worth nothing without the password.
  const auto life = std::chrono::duration_cast<std::chrono::seconds>(kDeviceLife).count();
  res.Headers.emplace_back("Set-Cookie", "tavlo_device=" + token + "; Path=/api/panel/login; Max-Age=" +
                                             std::to_string(life) + "; HttpOnly; SameSite=Strict");
}

size_t PanelHandler::AddressCountForTest() {
  MutexLock lk(mu_);
  return attempts_.size();
}

asio::awaitable<PanelResponse> PanelHandler::Serve(const PanelRequest& req) {
  if (req.Method == "GET") co_return handle(req);
  const std::string path = pathOf(req);
  if (req.Method == "POST" && (path == "/api/panel/login" || path == "/api/panel/setup")) {
    std::optional<PanelResponse> no = refused(req);
    if (no) co_return std::move(*no);
    PanelResponse res;
    // (An if, not ?:, around the co_await: GCC 12 miscompiles co_await inside ?:.)
    if (path == "/api/panel/login") {
      res = co_await passwordLogin(req);
    } else {
      res = co_await passwordSetup(req);
    }
    dropStatus();
    co_return secured(std::move(res));
  }
  // Only pointers in the awaited lambda: GCC 12 may destroy a co_await temporary twice.
  PanelHandler* self = this;
  const PanelRequest* r = &req;
  co_return co_await blocking([self, r] { return self->handle(*r); });
}

std::optional<PanelResponse> PanelHandler::refused(const PanelRequest& req) const {
  // Which of two Host headers would count is ambiguous: refused, as HTTP asks.
  if (req.HostHeaders > 1) return text(400, "Bad Request");
  if (!hostOK(req)) return text(403, "Forbidden");
  if (req.Method == "POST" && req.XTavlo.value_or("") != "1") return text(403, "Forbidden");
  return std::nullopt;
}

PanelResponse PanelHandler::handle(const PanelRequest& req) {
  if (std::optional<PanelResponse> no = refused(req)) return std::move(*no);
  std::string path = pathOf(req);
  PanelResponse res;
  bool open = path == "/" || path == "/api/panel" || path == "/api/panel/login" || path == "/api/panel/setup";
  if (!open && !authed(req)) {
    res = err(401, "panel_login_required");
  } else {
    res = route(req, path);
    // Whatever a POST changed shows in the next status, also one read while it ran.
    if (req.Method == "POST") dropStatus();
  }
  return secured(std::move(res));
}

PanelResponse PanelHandler::secured(PanelResponse res) {
  std::vector<std::pair<std::string, std::string>> sec = {
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'"}};
  res.Headers.insert(res.Headers.begin(), sec.begin(), sec.end());
  return res;
}

PanelResponse PanelHandler::status() {
  if (opt_.StatusCacheFor.count() <= 0) return json(200, b_.Status());
  // Held while building so that a burst of requests builds the record once. Lock order:
  // statusMu_, then the backend's own locks; nothing calls back into the panel.
  MutexLock lk(statusMu_);
  auto t = std::chrono::steady_clock::now();
  if (statusBody_.empty() || t - statusAt_ >= opt_.StatusCacheFor) {
    statusBody_ = json(200, b_.Status()).Body;
    statusAt_ = t;
  }
  return PanelResponse{200, "application/json; charset=utf-8", statusBody_, {}, {}};
}

void PanelHandler::dropStatus() {
  MutexLock lk(statusMu_);
  statusBody_.clear();
}

// POST /api/panel/login: the per-address limit, then the check at the gate.
asio::awaitable<PanelResponse> PanelHandler::passwordLogin(const PanelRequest& req) {
  const std::string device = cookie(req.Cookies, "tavlo_device").value_or("");
  const std::optional<LoginGate::Lane> lane = beginAttempt(req.Client, device);
  if (!lane) co_return err(429, kTooMany);
  Settings* settings = &b_.GetSettings();
  bool right = false;
  // The body is read there too: a refused guess costs no parse.
  const LoginGate::Check check = [settings, &req, &right] {
    const std::string password = str(readBody(req), "password").value_or("");
    right = verifyPassword(password, settings->Get().PanelPasswordHash);
    return right;
  };
  const bool ran = co_await gate_.Run(*lane, &check);
  if (!ran) {
    endAttempt(req.Client, device);  // never checked
    co_return err(429, kTooMany);
  }
  if (!right) co_return err(401, "Panel şifresi hatalı.");
  endAttempt(req.Client, device);
  PanelResponse res = ok();
  newSession(res);
  knowDevice(res, device);
  co_return res;
}

// POST /api/panel/setup: as the login, the code compared, the password hashed and stored at the
// gate (the hash and the save block, so neither runs on the caller's thread).
asio::awaitable<PanelResponse> PanelHandler::passwordSetup(const PanelRequest& req) {
  if (loopback_ || !b_.GetSettings().Get().PanelPasswordHash.empty()) co_return err(400, "not_allowed");
  const std::optional<LoginGate::Lane> lane = beginAttempt(req.Client);
  if (!lane) co_return err(429, kTooMany);
  Settings* settings = &b_.GetSettings();
  SetupOutcome outcome = SetupOutcome::kWrongCode;
  const LoginGate::Check check = [settings, &req, &outcome] {
    const Record body = readBody(req);
    const std::string code = str(body, "code").value_or("");
    const std::string password = str(body, "password").value_or("");
    std::string setupCode = settings->Get().SetupCode;
    if (setupCode.empty() || !constantTimeEqual(code, setupCode)) return false;
    if (codePoints(password) < 8) {
      outcome = SetupOutcome::kTooShort;
      return true;
    }
    std::string hash = hashPassword(password);
    if (hash.empty()) {
      outcome = SetupOutcome::kNotHashed;
      return true;
    }
    bool stored = false;
    settings->Update([&](SettingsData& d) {
      // Two setups racing: only the first one sets the password.
      if (!d.PanelPasswordHash.empty()) return;
      d.PanelPasswordHash = hash;
      d.SetupCode.clear();
      stored = true;
    });
    outcome = stored ? SetupOutcome::kStored : SetupOutcome::kTaken;
    if (stored) logf("Panel şifresi oluşturuldu");
    return true;
  };
  const bool ran = co_await gate_.Run(*lane, &check);
  if (!ran) {
    endAttempt(req.Client);
    co_return err(429, kTooMany);
  }
  if (outcome == SetupOutcome::kWrongCode) co_return err(401, "Kurulum kodu hatalı.");
  endAttempt(req.Client);
  if (outcome == SetupOutcome::kTooShort) co_return err(400, "Panel şifresi en az 8 karakter olmalı.");
  if (outcome == SetupOutcome::kNotHashed) co_return err(500, "Kaydedilemedi.");
  if (outcome == SetupOutcome::kTaken) co_return err(400, "not_allowed");
  PanelResponse res = ok();
  newSession(res);
  knowDevice(res, "");
  co_return res;
}

PanelResponse PanelHandler::route(const PanelRequest& req, const std::string& path) {
  const std::string& m = req.Method;
  auto notFound = [] { return text(404, "404 page not found"); };

  if (m == "GET" && path == "/") return PanelResponse{200, "text/html; charset=utf-8", page_, {}, {}};

  if (m == "GET" && path == "/api/panel") {
    SettingsData s = b_.GetSettings().Get();
    Record out{{"requiresPassword", s.PanelRequiresPassword()},
               {"passwordSet", !s.PanelPasswordHash.empty()},
               {"authed", authed(req)},
               {"version", TAVLO_VERSION}};
    if (std::string problem = b_.AccountProblem(); !problem.empty()) out["accountProblem"] = problem;
    return json(200, out);
  }

  if (m == "GET" && path == "/api/status") return status();

  if (m == "POST" && path == "/api/login") {
    if (std::string problem = b_.AccountProblem(); !problem.empty()) return err(503, problem);
    if (rateLimited(req.Client)) return err(429, kTooMany);
    Record body = readBody(req);
    std::string email(trim(str(body, "email").value_or("")));
    std::string password = str(body, "password").value_or("");
    if (email.empty() || password.empty()) return err(400, "E-posta ve şifre gerekli.");
    if (!beginAttempt(req.Client)) return err(429, kTooMany);
    Result<> r = b_.SignIn(email, password);
    if (r) {
      endAttempt(req.Client);
      return ok();
    }
    if (r.error().Code == kAuthError) return err(401, r.error().Message);
    endAttempt(req.Client);  // not the user's mistake: the network, the service
    return err(500, "Giriş yapılamadı.");
  }

  if (m == "POST" && path == "/api/logout") {
    b_.SignOut();
    return ok();
  }

  if (m == "POST" && path == "/api/reload") {
    PanelBackend* b = &b_;
    asio::post(Runtime::Instance().BlockingPool(), [b] { b->ReloadPrinters(); });
    return ok();
  }

  if (m == "POST" && path == "/api/remote") {
    Record body = readBody(req);
    auto control = boolean(body, "control");
    auto camera = boolean(body, "camera");
    b_.GetSettings().Update([&](SettingsData& d) {
      if (control) d.DisableRemoteControl = !*control;
      if (camera) d.DisableRemoteCamera = !*camera;
    });
    return ok();
  }

  if (m == "POST" && path == "/api/share") {
    Record body = readBody(req);
    const std::string key = getString(body, "printer");
    auto on = boolean(body, "on");
    if (!on || !key.starts_with("bambu:") || key.size() > 256) return err(400, "printer");
    b_.GetSettings().Update([&](SettingsData& d) {
      auto& list = d.SharedPrinters;
      list.erase(std::remove(list.begin(), list.end(), key), list.end());
      if (*on && list.size() < 256) list.push_back(key);
    });
    b_.SharingChanged();
    return ok();
  }

  if (m == "GET" && path == "/api/pair/status") return json(200, b_.PairStatus());

  if (m == "POST" && path == "/api/pair/start") {
    if (b_.SignedIn()) return err(400, "already_signed_in");
    if (std::string problem = b_.AccountProblem(); !problem.empty()) {
      return json(200, Record{{"state", "error"}, {"error", problem}});
    }
    return json(200, b_.PairStart());
  }

  // The rest acts on this computer's desktop, so only a loopback panel offers it.
  if (m == "POST" && path == "/api/update/open") {
    if (!loopback_) return notFound();
    if (auto url = b_.UpdateURL(); url && !url->empty()) {
      if (opt_.OpenURL) opt_.OpenURL(*url);
      else openBrowser(*url);
    }
    return ok();
  }

  if (m == "POST" && path == "/api/show") {
    if (!loopback_) return notFound();
    auto show = opt_.Show;
    std::string url = panelURL(b_.GetSettings());
    asio::post(Runtime::Instance().BlockingPool(), [show, url] {
      if (show) show();
      else openBrowser(url);
    });
    return ok();
  }

  if (m == "POST" && path == "/api/quit") {
    if (!loopback_) return notFound();
    PanelResponse res = ok();
    auto quit = opt_.Quit;
    auto delay = opt_.QuitDelay;
    res.AfterWrite = [quit, delay] {
      runAfter(delay, [quit] {
        if (quit) {
          quit();
        } else {
          logf("Panelden çıkış istendi");
          std::fflush(nullptr);
          std::_Exit(0);
        }
      });
    };
    return res;
  }

  return notFound();
}

}  // namespace tavlo
