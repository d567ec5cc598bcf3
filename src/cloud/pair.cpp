#include "cloud/pair.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/qr_svg.h"
#include "base/runtime.h"
#include "panel_settings.h"

namespace tavlo {

namespace {

constexpr auto kReuseMargin = std::chrono::seconds(60);
constexpr auto kDefaultLifetime = std::chrono::seconds(600);
constexpr auto kUnavailableFor = std::chrono::seconds(600);
constexpr size_t kMaxAnswer = 65536;

constexpr const char* kMsgNoNet = "İnternet bağlantısı yok.";
constexpr const char* kMsgTooMany = "Çok fazla deneme. Biraz sonra tekrar deneyin.";
constexpr const char* kMsgNoCode = "Eşleme kodu alınamadı.";
constexpr const char* kMsgExpired = "Kodun süresi doldu. Yeni kod alın.";
constexpr const char* kMsgDenied = "Telefondan reddedildi.";

}  // namespace

Record PairStatus::toRecord() const {
  Record r = Record::object();
  if (!code.empty()) r["code"] = code;
  if (!qr.empty()) r["qr"] = qr;
  r["state"] = state;
  if (!error.empty()) r["error"] = error;
  if (expiresIn != 0) r["expiresIn"] = expiresIn;
  return r;
}

std::string pairServiceURL() {
  if (const char* v = std::getenv("VARNITEL_PAIR_URL"); v && *v) return v;
  return TAVLO_PAIR_BASE_URL;
}

std::string pairPageURL() { return TAVLO_PAIR_PAGE_URL; }

struct Pairing::Core {
  const std::string deviceId;
  const std::string host;
  const SignedInFn signedIn;
  const SignInFn signIn;
  const PairingOptions opt;
  const std::string base;
  const std::string page;

  Mutex Mu;
  std::string code GUARDED_BY(Mu);
  std::string pollToken GUARDED_BY(Mu);
  TimePoint expires GUARDED_BY(Mu){};
  std::string state GUARDED_BY(Mu);
  TimePoint failedAt GUARDED_BY(Mu){};
  std::string err GUARDED_BY(Mu);
  uint64_t gen GUARDED_BY(Mu) = 0;
  bool closed GUARDED_BY(Mu) = false;

  Core(std::string d, std::string h, SignedInFn si, SignInFn sn, PairingOptions o)
      : deviceId(std::move(d)), host(std::move(h)), signedIn(std::move(si)), signIn(std::move(sn)),
        opt(std::move(o)), base(opt.BaseURL.empty() ? pairServiceURL() : opt.BaseURL),
        page(opt.PageURL.empty() ? pairPageURL() : opt.PageURL) {}

  PairStatus statusLocked() REQUIRES(Mu) {
    if (state == "unavailable" && now() - failedAt > kUnavailableFor) state.clear();
    PairStatus s;
    s.state = state;
    s.error = err;
    if (state == "pending") {
      s.code = code;
      s.qr = qrSVG(page + "?c=" + code);
      auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now()).count();
      s.expiresIn = left > 0 ? left : 0;
    }
    return s;
  }

  bool set(uint64_t g, const std::string& st, const std::string& msg) {
    MutexLock lk(Mu);
    if (g != gen || closed) return false;
    state = st;
    err = msg;
    if (st != "pending") {
      code.clear();
      pollToken.clear();
    }
    return true;
  }

  // One request to the service; the HTTP status, or -1 when no answer came.
  int post(const std::string& path, const Record& body, Record& answer) const {
    HttpRequest req;
    req.method = "POST";
    req.URL = base + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    req.timeout = opt.requestTimeout;
    req.maxBody = kMaxAnswer;
    auto r = httpDo(req);
    if (!r) return -1;
    answer = Record::parse(r->body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) answer = Record::object();
    return static_cast<int>(r->status);
  }
};

namespace {

asio::awaitable<void> pollTask(std::shared_ptr<Pairing::Core> c, uint64_t gen, std::string code,
                               std::string token) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(c->opt.pollEvery);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    bool expired = false;
    {
      MutexLock lk(c->Mu);
      if (c->closed || c->gen != gen) co_return;
      expired = now() > c->expires;
    }
    if (expired) {
      c->set(gen, "expired", kMsgExpired);
      co_return;
    }
    if (c->signedIn && c->signedIn()) {
      c->set(gen, "", "");
      co_return;
    }
    Record answer;
    Record body = {{"code", code}, {"pollToken", token}};
    int status = co_await blocking([&] { return c->post("/poll", body, answer); });
    if (status < 0 || status == 429 || status >= 500) continue;
    if (status == 404) {
      c->set(gen, "expired", kMsgExpired);
      co_return;
    }
    std::string verdict = getString(answer, "status");
    if (verdict == "denied") {
      c->set(gen, "denied", kMsgDenied);
      co_return;
    }
    std::string custom = getString(answer, "customToken");
    if (verdict != "approved" || custom.empty()) continue;
    {
      MutexLock lk(c->Mu);
      if (c->closed || c->gen != gen) co_return;
    }
    Result<> r = co_await blocking([&] { return c->signIn ? c->signIn(custom) : fail("no sign-in"); });
    if (!r) {
      c->set(gen, "error", "Giriş yapılamadı: " + r.error().message);
    } else {
      c->set(gen, "approved", "");
      logf("Telefonla eşleme tamamlandı");
    }
    co_return;
  }
}

}  // namespace

Pairing::Pairing(std::string deviceId, std::string hostName, SignedInFn signedIn, SignInFn signIn,
                 PairingOptions opt)
    : core_(std::make_shared<Core>(std::move(deviceId), std::move(hostName), std::move(signedIn),
                                   std::move(signIn), std::move(opt))) {}

Pairing::~Pairing() {
  MutexLock lk(core_->Mu);
  core_->closed = true;
  ++core_->gen;
}

PairStatus Pairing::Status() {
  MutexLock lk(core_->Mu);
  return core_->statusLocked();
}

PairStatus Pairing::Start() {
  auto& c = *core_;
  {
    MutexLock lk(c.Mu);
    if (c.state == "pending" && c.expires - now() > kReuseMargin) return c.statusLocked();
  }
  Record body = {{"deviceId", c.deviceId}, {"name", c.host}, {"platform", "windows"}, {"version", TAVLO_VERSION}};
  Record answer;
  int status = c.post("/start", body, answer);

  MutexLock lk(c.Mu);
  auto failWith = [&](const std::string& st, const std::string& msg) REQUIRES(c.Mu) {
    c.state = st;
    c.err = msg;
    c.code.clear();
    c.pollToken.clear();
  };
  std::string code = getString(answer, "code");
  std::string token = getString(answer, "pollToken");
  if (status < 0) {
    failWith("error", kMsgNoNet);
  } else if (status == 404) {
    failWith("unavailable", "");
    c.failedAt = now();
  } else if (status == 429) {
    failWith("error", kMsgTooMany);
  } else if (status == 200 && !code.empty() && !token.empty()) {
    const Record* e = member(answer, "expiresIn");
    double secs = e && e->is_number() ? e->get<double>() : 0;
    auto life = secs > 0 && secs < 1e9 ? std::chrono::seconds(static_cast<int64_t>(secs)) : kDefaultLifetime;
    uint64_t g = ++c.gen;
    c.code = code;
    c.pollToken = token;
    c.state = "pending";
    c.err.clear();
    c.expires = now() + life;
    asio::co_spawn(Runtime::instance().io(), pollTask(core_, g, code, token), asio::detached);
  } else {
    failWith("error", kMsgNoCode);
  }
  return c.statusLocked();
}

}  // namespace tavlo
