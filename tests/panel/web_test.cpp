// The panel server over real sockets: Host and "X-Tavlo" checks, every route in both modes,
// the setup and login flows, the rate limit, the server limits and the IPv6 loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "panel/password.h"
#include "panel_fixture.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::pair<std::string, std::string>> kPost = {{"X-Tavlo", "1"},
                                                                  {"Content-Type", "application/json"}};

struct Panel {
  TempDir Dir;
  std::string Host;
  int Port;
  std::shared_ptr<Settings> Store;
  CannedBackend Backend;
  std::atomic<int> Shows{0}, Quits{0};
  std::vector<std::string> Opened;
  std::mutex OpenedMu;
  std::unique_ptr<PanelServer> Server;

  Panel(std::string h, std::string setupCode = "", std::chrono::milliseconds statusCache = 0ms,
        std::string listenProbe = "")
      : Host(std::move(h)),
        Port(freePort(listenProbe.empty() ? (Host == "::1" || Host == "localhost" ? "127.0.0.1" : Host) : listenProbe)),
        Store(makeSettings(Dir, Host, Port, setupCode)),
        Backend(Store) {
    PanelOptions opt;
    opt.StatusCacheFor = statusCache;
    opt.Show = [this] { ++Shows; };
    opt.Quit = [this] { ++Quits; };
    opt.OpenURL = [this](const std::string& u) {
      std::lock_guard lk(OpenedMu);
      Opened.push_back(u);
    };
    Server = std::make_unique<PanelServer>(Backend, opt);
    auto r = Server->Listen();
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
  }

  std::string ConnectHost() const { return Host == "localhost" ? "127.0.0.1" : Host; }
  RawResponse Get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return request(ConnectHost(), Port, "GET", target, h);
  }
  RawResponse Post(const std::string& target, const std::string& body = "{}",
                   std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto h = kPost;
    h.insert(h.end(), extra.begin(), extra.end());
    return request(ConnectHost(), Port, "POST", target, h, body);
  }
};

std::string cookieOf(const RawResponse& r) {
  std::string c = r.Header("set-cookie");
  return c.substr(0, c.find(';'));
}

}  // namespace

TEST(PanelPassword, HashesVerifyAndRejectForeignValues) {
  std::string h = hashPassword("ğüşıöçĞÜ");
  ASSERT_EQ(h.size(), 64u);
  EXPECT_TRUE(verifyPassword("ğüşıöçĞÜ", h));
  EXPECT_FALSE(verifyPassword("ğüşıöçĞU", h));
  EXPECT_NE(hashPassword("ğüşıöçĞÜ"), h) << "salt must differ";
  for (std::string bad : {std::string(), std::string("abc"), h.substr(0, 60) + "====", std::string(64, '!'),
                          h + "AAAA"}) {
    EXPECT_FALSE(verifyPassword("ğüşıöçĞÜ", bad)) << bad;
  }
}

TEST(PanelLoopback, HostCheckAndSecurityHeaders) {
  Panel p("127.0.0.1");
  std::string port = std::to_string(p.Port);
  struct Case {
    std::string Host;
    int Status;
  } cases[] = {
      {"127.0.0.1:" + port, 200}, {"LOCALHOST:8765", 200}, {"localhost", 200},  {"[::1]:" + port, 200},
      {"evil.example", 403},      {"evil.example:" + port, 403}, {"[fe80::1]:" + port, 403},
      {"[::2]", 403},             {"127.0.0.1.evil.example", 403}, {"", 403},
      // A port is digits; anything else after the colon leaves the value whole, and refused.
      {"[::1]:evil.example", 403}, {"localhost:evil.example", 403}, {"127.0.0.1:80x", 403},
  };
  for (const auto& c : cases) {
    RawResponse r = request("127.0.0.1", p.Port, "GET", "/api/panel", {}, "", c.Host);
    EXPECT_EQ(r.Status, c.Status) << "Host: " << c.Host;
    if (c.Status == 403) {
      EXPECT_EQ(r.Body, "Forbidden\n");
      EXPECT_EQ(r.Header("x-frame-options"), "") << "no security headers on a refused host";
    } else {
      EXPECT_EQ(r.Header("cache-control"), "no-store");
      EXPECT_EQ(r.Header("x-frame-options"), "DENY");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
      EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
      EXPECT_EQ(r.Header("content-security-policy"),
                "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
    }
  }
  Record j = p.Get("/api/panel").Json();
  EXPECT_EQ(j, (Record{{"requiresPassword", false}, {"passwordSet", false}, {"authed", true}, {"version", "0.9.7"}}));

  // Two Host headers: which one counts is ambiguous, so neither does.
  for (auto [first, second] : {std::pair{"127.0.0.1", "evil.example"}, std::pair{"evil.example", "127.0.0.1"},
                               std::pair{"localhost", "localhost"}}) {
    RawResponse r = request("127.0.0.1", p.Port, "GET", "/api/panel", {{"Host", second}}, "", first);
    EXPECT_EQ(r.Status, 400) << first << " + " << second;
  }
}

// Paths are matched as they come: an encoded or dotted path is no route, and never gets past the
// login requirement.
TEST(PanelLan, EncodedAndDottedPathsFollowThePlainRules) {
  Panel p("127.0.0.121");
  p.Store->Update([](SettingsData& d) { d.PanelPasswordHash = hashPassword("dogrusifre"); });
  std::string cookie = cookieOf(p.Post("/api/panel/login", R"({"password":"dogrusifre"})"));
  ASSERT_FALSE(cookie.empty());
  struct Case {
    std::string Target;
    int Anonymous;
    int WithSession;
  };
  const std::vector<Case> cases = {
      {"/api/status", 401, 200},           {"/api/%73tatus", 401, 404},         {"/api/../api/status", 401, 404},
      {"/api/./status", 401, 404},         {"/%61pi/panel", 401, 404},          {"/api/panel/../status", 401, 404},
      {"/api/panel%2F..%2Fstatus", 401, 404}, {"/api/panel", 200, 200},       {"/api/panel?x=/api/status", 200, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.Get(c.Target).Status, c.Anonymous) << c.Target;
    EXPECT_EQ(p.Get(c.Target, {{"Cookie", cookie}}).Status, c.WithSession) << c.Target;
  }
  EXPECT_EQ(p.Post("/api/%6cogout", "{}").Status, 401);
  EXPECT_EQ(p.Backend.SignOuts, 0);
}

// Many wrong tries at once from one address get no more real checks than the limit allows.
TEST(PanelLan, ConcurrentTriesAreCountedBeforeTheyAreChecked) {
  Panel p("127.0.0.122");
  p.Store->Update([](SettingsData& d) { d.PanelPasswordHash = hashPassword("dogrusifre"); });
  constexpr int kTries = 64;
  std::vector<std::thread> threads;
  std::atomic<int> checked{0}, refused{0};
  for (int i = 0; i < kTries; ++i) {
    threads.emplace_back([&] {
      int status = p.Post("/api/panel/login", R"({"password":"yanlis"})").Status;
      if (status == 401) ++checked;
      if (status == 429) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked, PanelHandler::kMaxFailures);
  EXPECT_EQ(refused, kTries - PanelHandler::kMaxFailures);
}

TEST(PanelListen, PortOutsideTheRangeIsAListenerFailure) {
  TempDir dir;
  for (int port : {70000, 65536, -1, 0}) {
    CannedBackend b(makeSettings(dir, "127.0.0.123", port));
    PanelServer s(b);
    auto r = s.Listen();
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().Message, "listen tcp 127.0.0.123:" + std::to_string(port) + ": invalid port");
  }
}

TEST(PanelLoopback, PostNeedsTheHeaderExactly) {
  Panel p("127.0.0.1");
  for (auto [value, status] : std::vector<std::pair<std::optional<std::string>, int>>{
           {std::nullopt, 403}, {"true", 403}, {"", 403}, {"01", 403}, {"1", 200}}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (value) h.emplace_back("X-Tavlo", *value);
    RawResponse r = request("127.0.0.1", p.Port, "POST", "/api/logout", h, "{}");
    EXPECT_EQ(r.Status, status) << (value ? *value : "(none)");
  }
  EXPECT_EQ(p.Backend.SignOuts, 1);
  // GET needs no header.
  EXPECT_EQ(p.Get("/api/status").Status, 200);
}

TEST(PanelLoopback, Routes) {
  Panel p("127.0.0.1");
  // The page, with the build settings filled in.
  RawResponse page = p.Get("/?x=1");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Body.find("<title>Varnitel Hub</title>"), std::string::npos);
  EXPECT_EQ(page.Body.find("__TAVLO_"), std::string::npos);
  EXPECT_NE(page.Body.find("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 37 37\""), std::string::npos)
      << "the store QR is drawn at build time";

  // Unknown pairs of method and path.
  for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/login"}, {"GET", "/nope"}, {"DELETE", "/api/status"}, {"POST", "/"}, {"GET", "/api/status/"}}) {
    RawResponse r = m == "POST" ? p.Post(t) : request("127.0.0.1", p.Port, m, t);
    EXPECT_EQ(r.Status, 404) << m << " " << t;
    EXPECT_EQ(r.Body, "404 page not found\n");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }

  // Status is the backend's record; query strings play no part.
  p.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = Record{{"version", "0.9.7"}, {"signedIn", true}, {"update", nullptr}}; });
  RawResponse st = p.Get("/api/status?since=1");
  EXPECT_EQ(st.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(st.Body, p.Backend.StatusAnswer.dump() + "\n");
  // A printer name with broken UTF-8 does not break the status answer.
  p.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = Record{{"printers", Record::array({Record{{"name", std::string("Yaz\xff\xfeıcı")}}})}}; });
  RawResponse broken = p.Get("/api/status");
  EXPECT_EQ(broken.Status, 200);
  EXPECT_EQ(broken.Json()["printers"][0]["name"], "Yaz\uFFFD\uFFFDıcı");

  // Account login: missing fields, wrong kinds, broken JSON, user errors and other errors.
  for (std::string body : {"{}", "not json", R"({"email":"  ","password":"x"})", R"({"email":"a@b.c","password":5})",
                           R"([1,2])"}) {
    RawResponse r = p.Post("/api/login", body);
    EXPECT_EQ(r.Status, 400) << body;
    EXPECT_EQ(r.Json()["error"], "E-posta ve şifre gerekli.");
  }
  p.Backend.Set([&](CannedBackend& b) { b.SignInResult = std::unexpected(Error{"E-posta veya şifre hatalı.", kAuthError}); });
  RawResponse bad = p.Post("/api/login", R"({"email":" a@b.c ","password":"pw"})");
  EXPECT_EQ(bad.Status, 401);
  EXPECT_EQ(bad.Json()["error"], "E-posta veya şifre hatalı.");
  p.Backend.Set([&](CannedBackend& b) { b.SignInResult = std::unexpected(Error{"disk", 0}); });
  RawResponse other = p.Post("/api/login", R"({"email":"a@b.c","password":"pw"})");
  EXPECT_EQ(other.Status, 500);
  EXPECT_EQ(other.Json()["error"], "Giriş yapılamadı.");
  p.Backend.Set([&](CannedBackend& b) { b.SignInResult = {}; });
  RawResponse good = p.Post("/api/login", R"({"email":"a@b.c","password":"pw"})");
  EXPECT_EQ(good.Status, 200);
  EXPECT_EQ(good.Body, "{\"ok\":true}\n");
  EXPECT_EQ(p.Backend.SignInsSeen().front(), "a@b.c/pw") << "e-mail blanks trimmed";

  // Remote switches: a present bool sets its flag's negation; wrong kinds leave it; saved always.
  EXPECT_EQ(p.Post("/api/remote", R"({"camera":false})").Status, 200);
  EXPECT_TRUE(p.Store->Get().DisableRemoteCamera);
  EXPECT_FALSE(p.Store->Get().DisableRemoteControl);
  EXPECT_EQ(p.Post("/api/remote", R"({"control":"no","camera":true})").Status, 200);
  EXPECT_FALSE(p.Store->Get().DisableRemoteCamera);
  EXPECT_FALSE(p.Store->Get().DisableRemoteControl);
  EXPECT_EQ(p.Post("/api/remote", R"({"control":false})").Status, 200);
  EXPECT_NE(readFile(p.Store->Path()).find("\"disableRemoteControl\": true"), std::string::npos);

  // The shared connection's switch, per Bambu Lab printer key; kept in the settings, told at once.
  EXPECT_EQ(p.Post("/api/share", R"({"printer":"bambu:01P00A1","on":true})").Status, 200);
  EXPECT_EQ(p.Post("/api/share", R"({"printer":"bambu:01P00A2","on":true})").Status, 200);
  EXPECT_EQ(p.Post("/api/share", R"({"printer":"bambu:01P00A1","on":true})").Status, 200);  // once only
  EXPECT_EQ(p.Store->Get().SharedPrinters, (std::vector<std::string>{"bambu:01P00A2", "bambu:01P00A1"}));
  EXPECT_EQ(p.Post("/api/share", R"({"printer":"bambu:01P00A2","on":false})").Status, 200);
  EXPECT_EQ(p.Store->Get().SharedPrinters, std::vector<std::string>{"bambu:01P00A1"});
  EXPECT_NE(readFile(p.Store->Path()).find(R"("sharedPrinters": ["bambu:01P00A1"])"), std::string::npos);
  for (const char* bad : {R"({"printer":"creality:1.2.3.4","on":true})", R"({"printer":"bambu:X","on":"yes"})", "{}"}) {
    EXPECT_EQ(p.Post("/api/share", bad).Status, 400) << bad;
  }
  EXPECT_EQ(p.Backend.SharingChanges, 3 + 1);

  // Reload runs in the background; logout signs out.
  EXPECT_EQ(p.Post("/api/reload", "").Status, 200);
  EXPECT_TRUE(waitUntil([&] { return p.Backend.Reloads == 1; }, 5s));

  // Pairing.
  p.Backend.Set([&](CannedBackend& b) { b.PairAnswer = Record{{"state", "pending"}, {"code", "12345678"}, {"expiresIn", 590}}; });
  EXPECT_EQ(p.Get("/api/pair/status").Json(), p.Backend.PairAnswer);
  EXPECT_EQ(p.Post("/api/pair/start").Json(), p.Backend.PairAnswer);
  p.Backend.SignedInAnswer = true;
  RawResponse already = p.Post("/api/pair/start");
  EXPECT_EQ(already.Status, 400);
  EXPECT_EQ(already.Json()["error"], "already_signed_in");
  EXPECT_EQ(p.Backend.PairStarts, 1);

  // Update download: opened only when an offer with an address is known; 200 in every case.
  EXPECT_EQ(p.Post("/api/update/open").Status, 200);
  p.Backend.Set([&](CannedBackend& b) { b.UpdateAnswer = ""; });
  EXPECT_EQ(p.Post("/api/update/open").Status, 200);
  p.Backend.Set([&](CannedBackend& b) { b.UpdateAnswer = "https://example.com/VarnitelHub.msi"; });
  EXPECT_EQ(p.Post("/api/update/open").Status, 200);
  {
    std::lock_guard lk(p.OpenedMu);
    EXPECT_EQ(p.Opened, std::vector<std::string>{"https://example.com/VarnitelHub.msi"});
  }

  EXPECT_EQ(p.Post("/api/show").Status, 200);
  EXPECT_TRUE(waitUntil([&] { return p.Shows == 1; }, 5s));
}

TEST(PanelLoopback, QuitAnswersFirstThenEnds) {
  Panel p("127.0.0.1");
  RawResponse r = p.Post("/api/quit");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Json(), (Record{{"ok", true}}));
  EXPECT_EQ(p.Quits, 0) << "the process ends 200 ms after the answer, not before";
  EXPECT_TRUE(waitUntil([&] { return p.Quits == 1; }, 5s));
}

TEST(PanelIPv6, ListensOnBothLoopbacks) {
  Panel p("::1");
  RawResponse v6 = request("::1", p.Port, "GET", "/api/panel");
  EXPECT_EQ(v6.Status, 200) << "Host [::1]:port is the IPv6 loopback itself";
  EXPECT_EQ(v6.Json()["authed"], true);
  EXPECT_EQ(request("127.0.0.1", p.Port, "GET", "/api/panel").Status, 200) << "the panel URL names 127.0.0.1";
  EXPECT_EQ(request("::1", p.Port, "GET", "/api/panel", {}, "", "evil.example").Status, 403);
  EXPECT_EQ(request("::1", p.Port, "POST", "/api/quit", kPost, "{}").Status, 200);
  EXPECT_TRUE(waitUntil([&] { return p.Quits == 1; }, 5s));
}

TEST(PanelListen, BusyPortIsAnError) {
  Panel first("127.0.0.43");
  TempDir dir;
  CannedBackend b(makeSettings(dir, "127.0.0.43", first.Port));
  PanelServer second(b);
  auto r = second.Listen();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message.find("127.0.0.43:" + std::to_string(first.Port)), std::string::npos) << r.error().Message;
  CannedBackend b2(makeSettings(dir, "not a host", 1));
  EXPECT_FALSE(PanelServer(b2).Listen());
}

// Not even a socket that asks to share addresses gets the panel's port while the panel listens
// (on Windows SO_REUSEADDR alone would let it, and a second copy would then serve beside the first).
TEST(PanelListen, NoOtherSocketSharesThePort) {
  Panel first("127.0.0.1");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io);
  boost::system::error_code ec;
  other.open(boost::asio::ip::tcp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  other.set_option(boost::asio::socket_base::reuse_address(true), ec);
  other.bind({boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(first.Port)}, ec);
  EXPECT_TRUE(ec) << "a second socket bound the panel's port " << first.Port;
  EXPECT_EQ(first.Get("/api/panel").Status, 200);
}

TEST(PanelLan, SetupLoginAndSessions) {
  Panel p("127.0.0.41", "482913");
  // No Host check in LAN mode; everything but the open routes needs a session.
  RawResponse st = request("127.0.0.41", p.Port, "GET", "/api/status", {}, "", "evil.example");
  EXPECT_EQ(st.Status, 401);
  EXPECT_EQ(st.Json(), (Record{{"error", "panel_login_required"}}));
  EXPECT_EQ(st.Header("x-frame-options"), "DENY");
  Record panel = p.Get("/api/panel").Json();
  EXPECT_EQ(panel["requiresPassword"], true);
  EXPECT_EQ(panel["passwordSet"], false);
  EXPECT_EQ(panel["authed"], false);
  for (std::string path : {"/api/logout", "/api/quit", "/api/pair/start", "/api/remote"}) {
    EXPECT_EQ(p.Post(path).Status, 401) << path;
  }
  EXPECT_EQ(p.Backend.SignOuts, 0);

  // Setup: wrong code, short password (code points, not bytes), then a Turkish 8-letter one.
  RawResponse wrong = p.Post("/api/panel/setup", R"({"password":"longenough","code":"000000"})");
  EXPECT_EQ(wrong.Status, 401);
  EXPECT_EQ(wrong.Json()["error"], "Kurulum kodu hatalı.");
  EXPECT_EQ(p.Post("/api/panel/setup", R"({"password":"longenough","code":"48291"})").Status, 401);
  RawResponse shortPw = p.Post("/api/panel/setup", R"({"password":"ğüşıöçĞ","code":"482913"})");
  EXPECT_EQ(shortPw.Status, 400);
  EXPECT_EQ(shortPw.Json()["error"], "Panel şifresi en az 8 karakter olmalı.");
  RawResponse made = p.Post("/api/panel/setup", R"({"password":"ğüşıöçĞÜ","code":"482913"})");
  ASSERT_EQ(made.Status, 200);
  std::string setCookie = made.Header("set-cookie");
  EXPECT_NE(setCookie.find("Path=/"), std::string::npos);
  EXPECT_NE(setCookie.find("Max-Age=43200"), std::string::npos);
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  std::string cookie = cookieOf(made);
  EXPECT_EQ(cookie.size(), std::string("tavlo_session=").size() + 43);
  std::string file = readFile(p.Store->Path());
  EXPECT_EQ(file.find("setupCode"), std::string::npos) << file;
  EXPECT_TRUE(verifyPassword("ğüşıöçĞÜ", p.Store->Get().PanelPasswordHash));
  EXPECT_EQ(p.Post("/api/panel/setup", R"({"password":"ğüşıöçĞÜ","code":"482913"})").Json()["error"], "not_allowed");

  // The session cookie opens the interface; the first of several cookies counts.
  EXPECT_EQ(p.Get("/api/status", {{"Cookie", cookie}}).Status, 200);
  EXPECT_EQ(p.Get("/api/status", {{"Cookie", "a=b; " + cookie + "; tavlo_session=zzz"}}).Status, 200);
  EXPECT_EQ(p.Get("/api/status", {{"Cookie", "tavlo_session=zzz; " + cookie}}).Status, 401);
  EXPECT_EQ(p.Get("/api/panel", {{"Cookie", cookie}}).Json()["authed"], true);

  // Panel login from another browser.
  RawResponse no = p.Post("/api/panel/login", R"({"password":"ğüşıöçĞ"})");
  EXPECT_EQ(no.Status, 401);
  EXPECT_EQ(no.Json()["error"], "Panel şifresi hatalı.");
  RawResponse yes = p.Post("/api/panel/login", R"({"password":"ğüşıöçĞÜ"})");
  ASSERT_EQ(yes.Status, 200);
  std::string cookie2 = cookieOf(yes);
  EXPECT_NE(cookie2, cookie);
  // Logout signs the account out but keeps the panel session.
  EXPECT_EQ(p.Post("/api/logout", "{}", {{"Cookie", cookie2}}).Status, 200);
  EXPECT_EQ(p.Get("/api/status", {{"Cookie", cookie2}}).Status, 200);

  // Desktop actions are loopback-only.
  for (std::string path : {"/api/quit", "/api/show", "/api/update/open"}) {
    RawResponse r = p.Post(path, "{}", {{"Cookie", cookie}});
    EXPECT_EQ(r.Status, 404) << path;
  }
  EXPECT_EQ(p.Quits, 0);
  EXPECT_EQ(p.Shows, 0);

  // Sessions end after 12 hours, whatever the wall clock is set to meanwhile.
  FakeClock clock(now());
  clock.Set(now() + std::chrono::hours(24));
  EXPECT_EQ(p.Get("/api/status", {{"Cookie", cookie}}).Status, 200);
  clock.Advance(std::chrono::hours(12) + 1s);
  EXPECT_EQ(p.Get("/api/status", {{"Cookie", cookie}}).Status, 401);
}

TEST(PanelLan, RateLimitAndRecovery) {
  FakeClock clock(SysClock::now());
  Panel p("127.0.0.42", "111222");
  p.Store->Update([](SettingsData& d) { d.PanelPasswordHash = hashPassword("dogrusifre"); });
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p.Post("/api/panel/login", R"({"password":"yanlis"})").Status, 401);
    clock.Advance(10s);
  }
  // The oldest failure is now 80 s old: limited, even with the right password.
  RawResponse limited = p.Post("/api/panel/login", R"({"password":"dogrusifre"})");
  EXPECT_EQ(limited.Status, 429);
  EXPECT_EQ(limited.Json()["error"], "Çok fazla deneme. 5 dakika bekleyin.");
  EXPECT_EQ(p.Post("/api/login", R"({"email":"a@b.c","password":"x"})", {{"Cookie", "x=y"}}).Status, 401)
      << "no session: the login requirement comes first";
  clock.Advance(219s);  // oldest 299 s old
  EXPECT_EQ(p.Post("/api/panel/login", R"({"password":"dogrusifre"})").Status, 429);
  clock.Advance(1s);  // oldest 300 s old: dropped, 7 left
  RawResponse ok = p.Post("/api/panel/login", R"({"password":"dogrusifre"})");
  EXPECT_EQ(ok.Status, 200);
  std::string cookie = cookieOf(ok);

  // Account sign-in failures with a user message count too; other failures do not.
  p.Backend.Set([&](CannedBackend& b) { b.SignInResult = std::unexpected(Error{"boom", 0}); });
  EXPECT_EQ(p.Post("/api/login", R"({"email":"a@b.c","password":"x"})", {{"Cookie", cookie}}).Status, 500);
  EXPECT_EQ(p.Post("/api/panel/login", R"({"password":"dogrusifre"})").Status, 200) << "7 failures still";
  p.Backend.Set([&](CannedBackend& b) { b.SignInResult = std::unexpected(Error{"İnternet bağlantısı yok.", kAuthError}); });
  EXPECT_EQ(p.Post("/api/login", R"({"email":"a@b.c","password":"x"})", {{"Cookie", cookie}}).Status, 401);
  EXPECT_EQ(p.Post("/api/login", R"({"email":"a@b.c","password":"x"})", {{"Cookie", cookie}}).Status, 429);
  EXPECT_EQ(p.Post("/api/panel/setup", R"({"password":"x","code":"111222"})").Status, 400)
      << "setup is over once a password is set";
}

TEST(PanelLan, FailureAndSessionTablesStayBounded) {
  TempDir dir;
  CannedBackend b(makeSettings(dir, "0.0.0.0", 1));
  PanelOptions opt;
  opt.MaxAddresses = 100;
  PanelHandler h(b, opt);
  FakeClock clock(SysClock::now());
  for (int i = 0; i < 1000; ++i) h.FailForTest("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  EXPECT_LE(h.AddressCountForTest(), 100u);
  h.FailForTest("10.9.9.9");
  for (int i = 0; i < 7; ++i) h.FailForTest("10.9.9.9");
  EXPECT_TRUE(h.RateLimitedForTest("10.9.9.9"));
  clock.Advance(301s);
  EXPECT_FALSE(h.RateLimitedForTest("10.9.9.9"));
}

TEST(PanelLimits, BigHeadersBigBodiesSlowAndIdleClients) {
  Panel p("127.0.0.1");
  // Headers over 32 KiB: refused, and the server goes on.
  RawResponse big = request("127.0.0.1", p.Port, "GET", "/api/status", {{"X-Fill", std::string(40000, 'a')}});
  EXPECT_EQ(big.Status, 431);
  // A body over 64 KiB reads as an empty object.
  std::string huge = R"({"email":"a@b.c","password":")" + std::string(70000, 'x') + "\"}";
  RawResponse hb = p.Post("/api/login", huge);
  EXPECT_EQ(hb.Status, 400);
  EXPECT_EQ(hb.Json()["error"], "E-posta ve şifre gerekli.");
  EXPECT_TRUE(p.Backend.SignInsSeen().empty());
  // Just under the limit is read.
  std::string fits = R"({"email":"a@b.c","password":")" + std::string(65000, 'x') + "\"}";
  EXPECT_EQ(p.Post("/api/login", fits).Status, 200);

  // Many idle connections do not stop others from being served.
  std::vector<RawSocket> idle;
  for (int i = 0; i < 1500; ++i) {
    RawSocket fd = connectTo("127.0.0.1", p.Port);
    if (!validSocket(fd)) break;
    idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 1000u);
  EXPECT_EQ(p.Get("/api/panel").Status, 200);

  // A header trickled one line a second is dropped at 10 s.
  RawSocket slow = connectTo("127.0.0.1", p.Port);
  ASSERT_TRUE(validSocket(slow));
  sendAll(slow, "GET /api/panel HTTP/1.1\r\n");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    std::this_thread::sleep_for(1s);
    closed = !sendAll(slow, "X-Slow-" + std::to_string(i) + ": 1\r\n");
    if (!closed && closedByPeer(slow)) closed = true;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_LT(took, 14s);
  EXPECT_GE(took, 9s);
  closeSocket(slow);
  for (RawSocket fd : idle) closeSocket(fd);
  EXPECT_EQ(p.Get("/api/panel").Status, 200);
}

TEST(PanelLoopback, StatusIsBuiltOnceAWhileAndAfterEveryPost) {
  Panel p("127.0.0.1", "", 10min);
  p.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = Record{{"n", 1}}; });
  EXPECT_EQ(p.Get("/api/status").Json(), (Record{{"n", 1}}));
  p.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = Record{{"n", 2}}; });
  EXPECT_EQ(p.Get("/api/status").Json(), (Record{{"n", 1}})) << "answered from the recent record";
  EXPECT_EQ(p.Post("/api/remote", R"({"camera":false})").Status, 200);
  EXPECT_EQ(p.Get("/api/status").Json(), (Record{{"n", 2}})) << "a POST drops it";
  p.Backend.Set([&](CannedBackend& b) { b.StatusAnswer = Record{{"n", 3}}; });
  EXPECT_EQ(p.Post("/api/status").Status, 404);
  EXPECT_EQ(p.Get("/api/status").Json(), (Record{{"n", 3}}));
}
