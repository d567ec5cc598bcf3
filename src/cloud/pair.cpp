#include "cloud/pair.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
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

Record PairStatus::ToRecord() const {
  Record r = Record::object();
  if (!Code.empty()) r["code"] = Code;
  if (!Qr.empty()) r["qr"] = Qr;
  r["state"] = State;
  if (!Error.empty()) r["error"] = Error;
  if (ExpiresIn != 0) r["expiresIn"] = ExpiresIn;
  return r;
}

Record pairAnswer(const std::string& body) {
  Record answer = Record::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return Record::object();
  return answer;
}

std::optional<PairOffer> readPairStart(const Record& answer) {
  PairOffer o;
  o.Code = getString(answer, "code");
  o.PollToken = getString(answer, "pollToken");
  if (o.Code.empty() || o.PollToken.empty()) return std::nullopt;
  const Record* e = member(answer, "expiresIn");
  double secs = e && e->is_number() ? e->get<double>() : 0;
  // A part of a second is still a lifetime: rounded up, never to zero.
  o.Life = secs > 0 && secs < 1e9 ? std::chrono::seconds(static_cast<int64_t>(std::ceil(secs))) : kDefaultLifetime;
  return o;
}

std::string readPairPoll(const Record& answer, std::string& customToken) {
  std::string verdict = getString(answer, "status");
  if (verdict == "denied") return verdict;
  customToken = getString(answer, "customToken");
  return verdict == "approved" && !customToken.empty() ? verdict : "";
}

std::string pairServiceURL() {
  if (const char* v = std::getenv("VARNITEL_PAIR_URL"); v && *v) return v;
  return TAVLO_PAIR_BASE_URL;
}

std::string pairPageURL() { return TAVLO_PAIR_PAGE_URL; }

struct Pairing::Core {
  const std::string DeviceId;
  const std::string Host;
  const SignedInFn SignedIn;
  const SignInFn SignIn;
  const PairingOptions Opt;
  const std::string Base;
  const std::string Page;

  Mutex Mu;
  std::string Code GUARDED_BY(Mu);
  std::string PollToken GUARDED_BY(Mu);
  MonoTime Expires GUARDED_BY(Mu){};  // the code's end and the last failure: ages, so monotonic
  std::string State GUARDED_BY(Mu);
  MonoTime FailedAt GUARDED_BY(Mu){};
  std::string Err GUARDED_BY(Mu);
  uint64_t Gen GUARDED_BY(Mu) = 0;
  bool Closed GUARDED_BY(Mu) = false;

  Core(std::string d, std::string h, SignedInFn si, SignInFn sn, PairingOptions o)
      : DeviceId(std::move(d)), Host(std::move(h)), SignedIn(std::move(si)), SignIn(std::move(sn)),
        Opt(std::move(o)), Base(Opt.BaseURL.empty() ? pairServiceURL() : Opt.BaseURL),
        Page(Opt.PageURL.empty() ? pairPageURL() : Opt.PageURL) {}

  PairStatus StatusLocked() REQUIRES(Mu) {
    if (State == "unavailable" && monoNow() - FailedAt > kUnavailableFor) State.clear();
    PairStatus s;
    s.State = State;
    s.Error = Err;
    if (State == "pending") {
      s.Code = Code;
      s.Qr = qrSVG(Page + "?c=" + Code);
      auto left = std::chrono::duration_cast<std::chrono::seconds>(Expires - monoNow()).count();
      s.ExpiresIn = left > 0 ? left : 0;
    }
    return s;
  }

  bool Set(uint64_t g, const std::string& st, const std::string& msg) {
    MutexLock lk(Mu);
    if (g != Gen || Closed) return false;
    State = st;
    Err = msg;
    if (st != "pending") {
      Code.clear();
      PollToken.clear();
    }
    return true;
  }

  // One request to the service; the HTTP status, or -1 when no answer came.
  int Post(const std::string& path, const Record& body, Record& answer) const {
    HttpRequest req;
    req.Method = "POST";
    req.URL = Base + path;
    req.Headers = {{"Content-Type", "application/json"}};
    req.Body = body.dump();
    req.Timeout = Opt.RequestTimeout;
    req.MaxBody = kMaxAnswer;
    auto r = httpDo(req);
    if (!r) return -1;
    answer = pairAnswer(r->Body);
    return static_cast<int>(r->Status);
  }
};

namespace {

asio::awaitable<void> pollTask(std::shared_ptr<Pairing::Core> c, uint64_t gen, std::string code,
                               std::string token) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(c->Opt.PollEvery);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    bool expired = false;
    {
      MutexLock lk(c->Mu);
      if (c->Closed || c->Gen != gen) co_return;
      expired = monoNow() > c->Expires;
    }
    if (expired) {
      c->Set(gen, "expired", kMsgExpired);
      co_return;
    }
    if (c->SignedIn && c->SignedIn()) {
      c->Set(gen, "", "");
      co_return;
    }
    Record answer;
    Record body = {{"code", code}, {"pollToken", token}};
    int status = co_await blocking([&] { return c->Post("/poll", body, answer); });
    if (status < 0 || status == 429 || status >= 500) continue;
    if (status == 404) {
      c->Set(gen, "expired", kMsgExpired);
      co_return;
    }
    std::string custom;
    std::string verdict = readPairPoll(answer, custom);
    if (verdict == "denied") {
      c->Set(gen, "denied", kMsgDenied);
      co_return;
    }
    if (verdict != "approved") continue;
    {
      MutexLock lk(c->Mu);
      if (c->Closed || c->Gen != gen) co_return;
    }
    Result<> r = co_await blocking([&] { return c->SignIn ? c->SignIn(custom) : fail("no sign-in"); });
    if (!r) {
      c->Set(gen, "error", "Giriş yapılamadı: " + r.error().Message);
    } else {
      c->Set(gen, "approved", "");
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
  core_->Closed = true;
  ++core_->Gen;
}

PairStatus Pairing::Status() {
  MutexLock lk(core_->Mu);
  return core_->StatusLocked();
}

PairStatus Pairing::Start() {
  auto& c = *core_;
  {
    MutexLock lk(c.Mu);
    if (c.State == "pending" && c.Expires - monoNow() > kReuseMargin) return c.StatusLocked();
  }
  Record body = {{"deviceId", c.DeviceId}, {"name", c.Host}, {"platform", "windows"}, {"version", TAVLO_VERSION}};
  Record answer;
  int status = c.Post("/start", body, answer);

  MutexLock lk(c.Mu);
  auto failWith = [&](const std::string& st, const std::string& msg) REQUIRES(c.Mu) {
    c.State = st;
    c.Err = msg;
    c.Code.clear();
    c.PollToken.clear();
  };
  std::optional<PairOffer> offer = readPairStart(answer);
  if (status < 0) {
    failWith("error", kMsgNoNet);
  } else if (status == 404) {
    failWith("unavailable", "");
    c.FailedAt = monoNow();
  } else if (status == 429) {
    failWith("error", kMsgTooMany);
  } else if (status == 200 && offer) {
    uint64_t g = ++c.Gen;
    c.Code = offer->Code;
    c.PollToken = offer->PollToken;
    c.State = "pending";
    c.Err.clear();
    c.Expires = monoNow() + offer->Life;
    asio::co_spawn(Runtime::Instance().Io(), pollTask(core_, g, offer->Code, offer->PollToken), asio::detached);
  } else {
    failWith("error", kMsgNoCode);
  }
  return c.StatusLocked();
}

}  // namespace tavlo
