// The panel server over real sockets: Host and "X-Tavlo" checks, every route in both modes,
// the setup and login flows, the rate limit, the server limits and the IPv6 loopback.
#include <gtest/gtest.h>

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
  TempDir dir;
  std::string host;
  int port;
  std::shared_ptr<Settings> store;
  CannedBackend backend;
  std::atomic<int> shows{0}, quits{0};
  std::vector<std::string> opened;
  std::mutex openedMu;
  std::unique_ptr<PanelServer> server;

  Panel(std::string h, std::string setupCode = "", std::chrono::milliseconds statusCache = 0ms,
        std::string listenProbe = "")
      : host(std::move(h)),
        port(freePort(listenProbe.empty() ? (host == "::1" || host == "localhost" ? "127.0.0.1" : host) : listenProbe)),
        store(makeSettings(dir, host, port, setupCode)),
        backend(store) {
    PanelOptions opt;
    opt.statusCacheFor = statusCache;
    opt.show = [this] { ++shows; };
    opt.quit = [this] { ++quits; };
    opt.OpenURL = [this](const std::string& u) {
      std::lock_guard lk(openedMu);
      opened.push_back(u);
    };
    server = std::make_unique<PanelServer>(backend, opt);
    auto r = server->Listen();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }

  std::string connectHost() const { return host == "localhost" ? "127.0.0.1" : host; }
  RawResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return request(connectHost(), port, "GET", target, h);
  }
  RawResponse post(const std::string& target, const std::string& body = "{}",
                   std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto h = kPost;
    h.insert(h.end(), extra.begin(), extra.end());
    return request(connectHost(), port, "POST", target, h, body);
  }
};

std::string cookieOf(const RawResponse& r) {
  std::string c = r.header("set-cookie");
  return c.substr(0, c.find(';'));
}

}  // namespace

TEST(PanelPassword, HashesVerifyAndRejectForeignValues) {
  std::string h = HashPassword("ğüşıöçĞÜ");
  ASSERT_EQ(h.size(), 64u);
  EXPECT_TRUE(VerifyPassword("ğüşıöçĞÜ", h));
  EXPECT_FALSE(VerifyPassword("ğüşıöçĞU", h));
  EXPECT_NE(HashPassword("ğüşıöçĞÜ"), h) << "salt must differ";
  for (std::string bad : {std::string(), std::string("abc"), h.substr(0, 60) + "====", std::string(64, '!'),
                          h + "AAAA"}) {
    EXPECT_FALSE(VerifyPassword("ğüşıöçĞÜ", bad)) << bad;
  }
}

TEST(PanelLoopback, HostCheckAndSecurityHeaders) {
  Panel p("127.0.0.1");
  std::string port = std::to_string(p.port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200}, {"LOCALHOST:8765", 200}, {"localhost", 200},  {"[::1]:" + port, 200},
      {"evil.example", 403},      {"evil.example:" + port, 403}, {"[fe80::1]:" + port, 403},
      {"[::2]", 403},             {"127.0.0.1.evil.example", 403}, {"", 403},
  };
  for (const auto& c : cases) {
    RawResponse r = request("127.0.0.1", p.port, "GET", "/api/panel", {}, "", c.host);
    EXPECT_EQ(r.status, c.status) << "Host: " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n");
      EXPECT_EQ(r.header("x-frame-options"), "") << "no security headers on a refused host";
    } else {
      EXPECT_EQ(r.header("cache-control"), "no-store");
      EXPECT_EQ(r.header("x-frame-options"), "DENY");
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
      EXPECT_EQ(r.header("content-security-policy"),
                "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
    }
  }
  Record j = p.get("/api/panel").json();
  EXPECT_EQ(j, (Record{{"requiresPassword", false}, {"passwordSet", false}, {"authed", true}, {"version", "0.9.7"}}));
}

TEST(PanelLoopback, PostNeedsTheHeaderExactly) {
  Panel p("127.0.0.1");
  for (auto [value, status] : std::vector<std::pair<std::optional<std::string>, int>>{
           {std::nullopt, 403}, {"true", 403}, {"", 403}, {"01", 403}, {"1", 200}}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (value) h.emplace_back("X-Tavlo", *value);
    RawResponse r = request("127.0.0.1", p.port, "POST", "/api/logout", h, "{}");
    EXPECT_EQ(r.status, status) << (value ? *value : "(none)");
  }
  EXPECT_EQ(p.backend.signOuts, 1);
  // GET needs no header.
  EXPECT_EQ(p.get("/api/status").status, 200);
}

TEST(PanelLoopback, Routes) {
  Panel p("127.0.0.1");
  // The page, with the build settings filled in.
  RawResponse page = p.get("/?x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Varnitel Hub</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("__TAVLO_"), std::string::npos);
  EXPECT_NE(page.body.find("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 37 37\""), std::string::npos)
      << "the store QR is drawn at build time";

  // Unknown pairs of method and path.
  for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/login"}, {"GET", "/nope"}, {"DELETE", "/api/status"}, {"POST", "/"}, {"GET", "/api/status/"}}) {
    RawResponse r = m == "POST" ? p.post(t) : request("127.0.0.1", p.port, m, t);
    EXPECT_EQ(r.status, 404) << m << " " << t;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }

  // Status is the backend's record; query strings play no part.
  p.backend.statusAnswer = Record{{"version", "0.9.7"}, {"signedIn", true}, {"update", nullptr}};
  RawResponse st = p.get("/api/status?since=1");
  EXPECT_EQ(st.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(st.body, p.backend.statusAnswer.dump() + "\n");
  // A printer name with broken UTF-8 does not break the status answer.
  p.backend.statusAnswer = Record{{"printers", Record::array({Record{{"name", std::string("Yaz\xff\xfeıcı")}}})}};
  RawResponse broken = p.get("/api/status");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.json()["printers"][0]["name"], "Yaz\uFFFD\uFFFDıcı");

  // Account login: missing fields, wrong kinds, broken JSON, user errors and other errors.
  for (std::string body : {"{}", "not json", R"({"email":"  ","password":"x"})", R"({"email":"a@b.c","password":5})",
                           R"([1,2])"}) {
    RawResponse r = p.post("/api/login", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["error"], "E-posta ve şifre gerekli.");
  }
  p.backend.signInResult = std::unexpected(Error{"E-posta veya şifre hatalı.", kAuthError});
  RawResponse bad = p.post("/api/login", R"({"email":" a@b.c ","password":"pw"})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.json()["error"], "E-posta veya şifre hatalı.");
  p.backend.signInResult = std::unexpected(Error{"disk", 0});
  RawResponse other = p.post("/api/login", R"({"email":"a@b.c","password":"pw"})");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.json()["error"], "Giriş yapılamadı.");
  p.backend.signInResult = {};
  RawResponse good = p.post("/api/login", R"({"email":"a@b.c","password":"pw"})");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "{\"ok\":true}\n");
  EXPECT_EQ(p.backend.signIns.front(), "a@b.c/pw") << "e-mail blanks trimmed";

  // Remote switches: a present bool sets its flag's negation; wrong kinds leave it; saved always.
  EXPECT_EQ(p.post("/api/remote", R"({"camera":false})").status, 200);
  EXPECT_TRUE(p.store->Get().disableRemoteCamera);
  EXPECT_FALSE(p.store->Get().disableRemoteControl);
  EXPECT_EQ(p.post("/api/remote", R"({"control":"no","camera":true})").status, 200);
  EXPECT_FALSE(p.store->Get().disableRemoteCamera);
  EXPECT_FALSE(p.store->Get().disableRemoteControl);
  EXPECT_EQ(p.post("/api/remote", R"({"control":false})").status, 200);
  EXPECT_NE(readFile(p.store->path()).find("\"disableRemoteControl\": true"), std::string::npos);

  // Reload runs in the background; logout signs out.
  EXPECT_EQ(p.post("/api/reload", "").status, 200);
  EXPECT_TRUE(waitUntil([&] { return p.backend.reloads == 1; }, 5s));

  // Pairing.
  p.backend.pairAnswer = Record{{"state", "pending"}, {"code", "12345678"}, {"expiresIn", 590}};
  EXPECT_EQ(p.get("/api/pair/status").json(), p.backend.pairAnswer);
  EXPECT_EQ(p.post("/api/pair/start").json(), p.backend.pairAnswer);
  p.backend.signedInAnswer = true;
  RawResponse already = p.post("/api/pair/start");
  EXPECT_EQ(already.status, 400);
  EXPECT_EQ(already.json()["error"], "already_signed_in");
  EXPECT_EQ(p.backend.pairStarts, 1);

  // Update download: opened only when an offer with an address is known; 200 in every case.
  EXPECT_EQ(p.post("/api/update/open").status, 200);
  p.backend.updateAnswer = "";
  EXPECT_EQ(p.post("/api/update/open").status, 200);
  p.backend.updateAnswer = "https://example.com/VarnitelHub.msi";
  EXPECT_EQ(p.post("/api/update/open").status, 200);
  EXPECT_EQ(p.opened, std::vector<std::string>{"https://example.com/VarnitelHub.msi"});

  EXPECT_EQ(p.post("/api/show").status, 200);
  EXPECT_TRUE(waitUntil([&] { return p.shows == 1; }, 5s));
}

TEST(PanelLoopback, QuitAnswersFirstThenEnds) {
  Panel p("127.0.0.1");
  RawResponse r = p.post("/api/quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Record{{"ok", true}}));
  EXPECT_EQ(p.quits, 0) << "the process ends 200 ms after the answer, not before";
  EXPECT_TRUE(waitUntil([&] { return p.quits == 1; }, 5s));
}

TEST(PanelIPv6, ListensOnBothLoopbacks) {
  Panel p("::1");
  RawResponse v6 = request("::1", p.port, "GET", "/api/panel");
  EXPECT_EQ(v6.status, 200) << "Host [::1]:port is the IPv6 loopback itself";
  EXPECT_EQ(v6.json()["authed"], true);
  EXPECT_EQ(request("127.0.0.1", p.port, "GET", "/api/panel").status, 200) << "the panel URL names 127.0.0.1";
  EXPECT_EQ(request("::1", p.port, "GET", "/api/panel", {}, "", "evil.example").status, 403);
  EXPECT_EQ(request("::1", p.port, "POST", "/api/quit", kPost, "{}").status, 200);
  EXPECT_TRUE(waitUntil([&] { return p.quits == 1; }, 5s));
}

TEST(PanelListen, BusyPortIsAnError) {
  Panel first("127.0.0.43");
  TempDir dir;
  CannedBackend b(makeSettings(dir, "127.0.0.43", first.port));
  PanelServer second(b);
  auto r = second.Listen();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("127.0.0.43:" + std::to_string(first.port)), std::string::npos) << r.error().message;
  CannedBackend b2(makeSettings(dir, "not a host", 1));
  EXPECT_FALSE(PanelServer(b2).Listen());
}

TEST(PanelLan, SetupLoginAndSessions) {
  Panel p("127.0.0.41", "482913");
  // No Host check in LAN mode; everything but the open routes needs a session.
  RawResponse st = request("127.0.0.41", p.port, "GET", "/api/status", {}, "", "evil.example");
  EXPECT_EQ(st.status, 401);
  EXPECT_EQ(st.json(), (Record{{"error", "panel_login_required"}}));
  EXPECT_EQ(st.header("x-frame-options"), "DENY");
  Record panel = p.get("/api/panel").json();
  EXPECT_EQ(panel["requiresPassword"], true);
  EXPECT_EQ(panel["passwordSet"], false);
  EXPECT_EQ(panel["authed"], false);
  for (std::string path : {"/api/logout", "/api/quit", "/api/pair/start", "/api/remote"}) {
    EXPECT_EQ(p.post(path).status, 401) << path;
  }
  EXPECT_EQ(p.backend.signOuts, 0);

  // Setup: wrong code, short password (code points, not bytes), then a Turkish 8-letter one.
  RawResponse wrong = p.post("/api/panel/setup", R"({"password":"longenough","code":"000000"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["error"], "Kurulum kodu hatalı.");
  EXPECT_EQ(p.post("/api/panel/setup", R"({"password":"longenough","code":"48291"})").status, 401);
  RawResponse shortPw = p.post("/api/panel/setup", R"({"password":"ğüşıöçĞ","code":"482913"})");
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.json()["error"], "Panel şifresi en az 8 karakter olmalı.");
  RawResponse made = p.post("/api/panel/setup", R"({"password":"ğüşıöçĞÜ","code":"482913"})");
  ASSERT_EQ(made.status, 200);
  std::string setCookie = made.header("set-cookie");
  EXPECT_NE(setCookie.find("Path=/"), std::string::npos);
  EXPECT_NE(setCookie.find("Max-Age=43200"), std::string::npos);
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  std::string cookie = cookieOf(made);
  EXPECT_EQ(cookie.size(), std::string("tavlo_session=").size() + 43);
  std::string file = readFile(p.store->path());
  EXPECT_EQ(file.find("setupCode"), std::string::npos) << file;
  EXPECT_TRUE(VerifyPassword("ğüşıöçĞÜ", p.store->Get().panelPasswordHash));
  EXPECT_EQ(p.post("/api/panel/setup", R"({"password":"ğüşıöçĞÜ","code":"482913"})").json()["error"], "not_allowed");

  // The session cookie opens the interface; the first of several cookies counts.
  EXPECT_EQ(p.get("/api/status", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(p.get("/api/status", {{"Cookie", "a=b; " + cookie + "; tavlo_session=zzz"}}).status, 200);
  EXPECT_EQ(p.get("/api/status", {{"Cookie", "tavlo_session=zzz; " + cookie}}).status, 401);
  EXPECT_EQ(p.get("/api/panel", {{"Cookie", cookie}}).json()["authed"], true);

  // Panel login from another browser.
  RawResponse no = p.post("/api/panel/login", R"({"password":"ğüşıöçĞ"})");
  EXPECT_EQ(no.status, 401);
  EXPECT_EQ(no.json()["error"], "Panel şifresi hatalı.");
  RawResponse yes = p.post("/api/panel/login", R"({"password":"ğüşıöçĞÜ"})");
  ASSERT_EQ(yes.status, 200);
  std::string cookie2 = cookieOf(yes);
  EXPECT_NE(cookie2, cookie);
  // Logout signs the account out but keeps the panel session.
  EXPECT_EQ(p.post("/api/logout", "{}", {{"Cookie", cookie2}}).status, 200);
  EXPECT_EQ(p.get("/api/status", {{"Cookie", cookie2}}).status, 200);

  // Desktop actions are loopback-only.
  for (std::string path : {"/api/quit", "/api/show", "/api/update/open"}) {
    RawResponse r = p.post(path, "{}", {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 404) << path;
  }
  EXPECT_EQ(p.quits, 0);
  EXPECT_EQ(p.shows, 0);

  // Sessions end after 12 hours.
  FakeClock clock(now() + std::chrono::hours(12) + 1s);
  EXPECT_EQ(p.get("/api/status", {{"Cookie", cookie}}).status, 401);
}

TEST(PanelLan, RateLimitAndRecovery) {
  FakeClock clock(SysClock::now());
  Panel p("127.0.0.42", "111222");
  p.store->Update([](SettingsData& d) { d.panelPasswordHash = HashPassword("dogrusifre"); });
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p.post("/api/panel/login", R"({"password":"yanlis"})").status, 401);
    clock.advance(10s);
  }
  // The oldest failure is now 80 s old: limited, even with the right password.
  RawResponse limited = p.post("/api/panel/login", R"({"password":"dogrusifre"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["error"], "Çok fazla deneme. 5 dakika bekleyin.");
  EXPECT_EQ(p.post("/api/login", R"({"email":"a@b.c","password":"x"})", {{"Cookie", "x=y"}}).status, 401)
      << "no session: the login requirement comes first";
  clock.advance(219s);  // oldest 299 s old
  EXPECT_EQ(p.post("/api/panel/login", R"({"password":"dogrusifre"})").status, 429);
  clock.advance(1s);  // oldest 300 s old: dropped, 7 left
  RawResponse ok = p.post("/api/panel/login", R"({"password":"dogrusifre"})");
  EXPECT_EQ(ok.status, 200);
  std::string cookie = cookieOf(ok);

  // Account sign-in failures with a user message count too; other failures do not.
  p.backend.signInResult = std::unexpected(Error{"boom", 0});
  EXPECT_EQ(p.post("/api/login", R"({"email":"a@b.c","password":"x"})", {{"Cookie", cookie}}).status, 500);
  EXPECT_EQ(p.post("/api/panel/login", R"({"password":"dogrusifre"})").status, 200) << "7 failures still";
  p.backend.signInResult = std::unexpected(Error{"İnternet bağlantısı yok.", kAuthError});
  EXPECT_EQ(p.post("/api/login", R"({"email":"a@b.c","password":"x"})", {{"Cookie", cookie}}).status, 401);
  EXPECT_EQ(p.post("/api/login", R"({"email":"a@b.c","password":"x"})", {{"Cookie", cookie}}).status, 429);
  EXPECT_EQ(p.post("/api/panel/setup", R"({"password":"x","code":"111222"})").status, 400)
      << "setup is over once a password is set";
}

TEST(PanelLan, FailureAndSessionTablesStayBounded) {
  TempDir dir;
  CannedBackend b(makeSettings(dir, "0.0.0.0", 1));
  PanelOptions opt;
  opt.maxAddresses = 100;
  PanelHandler h(b, opt);
  FakeClock clock(SysClock::now());
  for (int i = 0; i < 1000; ++i) h.FailForTest("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  EXPECT_LE(h.AddressCountForTest(), 100u);
  h.FailForTest("10.9.9.9");
  for (int i = 0; i < 7; ++i) h.FailForTest("10.9.9.9");
  EXPECT_TRUE(h.RateLimitedForTest("10.9.9.9"));
  clock.advance(301s);
  EXPECT_FALSE(h.RateLimitedForTest("10.9.9.9"));
}

TEST(PanelLimits, BigHeadersBigBodiesSlowAndIdleClients) {
  Panel p("127.0.0.1");
  // Headers over 32 KiB: refused, and the server goes on.
  RawResponse big = request("127.0.0.1", p.port, "GET", "/api/status", {{"X-Fill", std::string(40000, 'a')}});
  EXPECT_EQ(big.status, 431);
  // A body over 64 KiB reads as an empty object.
  std::string huge = R"({"email":"a@b.c","password":")" + std::string(70000, 'x') + "\"}";
  RawResponse hb = p.post("/api/login", huge);
  EXPECT_EQ(hb.status, 400);
  EXPECT_EQ(hb.json()["error"], "E-posta ve şifre gerekli.");
  EXPECT_TRUE(p.backend.signIns.empty());
  // Just under the limit is read.
  std::string fits = R"({"email":"a@b.c","password":")" + std::string(65000, 'x') + "\"}";
  EXPECT_EQ(p.post("/api/login", fits).status, 200);

  // Many idle connections do not stop others from being served.
  std::vector<int> idle;
  for (int i = 0; i < 1500; ++i) {
    int fd = connectTo("127.0.0.1", p.port);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 1000u);
  EXPECT_EQ(p.get("/api/panel").status, 200);

  // A header trickled one line a second is dropped at 10 s.
  int slow = connectTo("127.0.0.1", p.port);
  ASSERT_GE(slow, 0);
  sendAll(slow, "GET /api/panel HTTP/1.1\r\n");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    std::this_thread::sleep_for(1s);
    closed = !sendAll(slow, "X-Slow-" + std::to_string(i) + ": 1\r\n");
    char c;
    if (!closed && ::recv(slow, &c, 1, MSG_DONTWAIT) == 0) closed = true;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_LT(took, 14s);
  EXPECT_GE(took, 9s);
  ::close(slow);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(p.get("/api/panel").status, 200);
}

TEST(PanelLoopback, StatusIsBuiltOnceAWhileAndAfterEveryPost) {
  Panel p("127.0.0.1", "", 10min);
  p.backend.statusAnswer = Record{{"n", 1}};
  EXPECT_EQ(p.get("/api/status").json(), (Record{{"n", 1}}));
  p.backend.statusAnswer = Record{{"n", 2}};
  EXPECT_EQ(p.get("/api/status").json(), (Record{{"n", 1}})) << "answered from the recent record";
  EXPECT_EQ(p.post("/api/remote", R"({"camera":false})").status, 200);
  EXPECT_EQ(p.get("/api/status").json(), (Record{{"n", 2}})) << "a POST drops it";
  p.backend.statusAnswer = Record{{"n", 3}};
  EXPECT_EQ(p.post("/api/status").status, 404);
  EXPECT_EQ(p.get("/api/status").json(), (Record{{"n", 3}}));
}
