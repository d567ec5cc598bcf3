// Password checks over all addresses: the gate's lanes, budgets and queue on their own, then
// the panel server under guesses from many loopback addresses (127.61.x.y and 127.62.x.y,
// which need no set-up on Linux), with right passwords and other requests meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/runtime.h"
#include "panel/login_gate.h"
#include "panel/password.h"
#include "panel_fixture.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;
using Lane = LoginGate::Lane;

namespace {

// Runs checks through a gate from a coroutine on an io_context of the test's own, so they reach
// the gate in the order they were submitted.
struct GateDriver {
  asio::io_context Io;
  asio::executor_work_guard<asio::io_context::executor_type> Busy = asio::make_work_guard(Io);  // never out of work
  std::map<std::string, bool> Ran;  // name -> what Run answered
  std::vector<std::string> Order;   // names, as the gate's thread checked them
  std::mutex OrderMu;
  std::map<std::string, LoginGate::Check> Checks;

  void Submit(LoginGate& gate, Lane lane, const std::string& name, bool right = false) {
    Checks[name] = [this, name, right] {
      std::lock_guard lk(OrderMu);
      Order.push_back(name);
      return right;
    };
    const LoginGate::Check* check = &Checks[name];
    asio::co_spawn(Io, gate.Run(lane, check), [this, name](std::exception_ptr, bool ran) { Ran[name] = ran; });
    Io.poll();  // reaches the gate now
  }
  // Runs the completions until `n` answers have come.
  bool WaitFor(size_t n) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (Ran.size() < n && std::chrono::steady_clock::now() < end) Io.run_one_for(50ms);
    return Ran.size() >= n;
  }
  std::vector<std::string> Checked() {
    std::lock_guard lk(OrderMu);
    return Order;
  }
};

// Holds the gate's thread in a check until Release, so that others queue behind it.
struct Hold {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Started = false, Released = false;
  LoginGate::Check Check = [this] {
    std::unique_lock lk(Mu);
    Started = true;
    Cv.notify_all();
    Cv.wait(lk, [this] { return Released; });
    return false;
  };
  void WaitStarted() {
    std::unique_lock lk(Mu);
    Cv.wait(lk, [this] { return Started; });
  }
  void Release() {
    std::lock_guard lk(Mu);
    Released = true;
    Cv.notify_all();
  }
};

}  // namespace

TEST(LoginGate, KnownBrowsersFirstThenFreshThenRepeatEachInTurn) {
  GateDriver d;  // first: the gate's thread posts into its io_context until the gate is gone
  LoginGate gate;
  Hold hold;
  asio::co_spawn(d.Io, gate.Run(Lane::kRepeat, &hold.Check), [&](std::exception_ptr, bool ran) { d.Ran["hold"] = ran; });
  d.Io.poll();
  hold.WaitStarted();
  for (auto [lane, name] : std::vector<std::pair<Lane, std::string>>{{Lane::kRepeat, "r1"},
                                                                     {Lane::kFresh, "f1"},
                                                                     {Lane::kRepeat, "r2"},
                                                                     {Lane::kKnown, "k1"},
                                                                     {Lane::kFresh, "f2"},
                                                                     {Lane::kKnown, "k2"}}) {
    d.Submit(gate, lane, name);
  }
  hold.Release();
  ASSERT_TRUE(d.WaitFor(7));
  EXPECT_EQ(d.Checked(), (std::vector<std::string>{"k1", "k2", "f1", "f2", "r1", "r2"}));
  for (auto& [name, ran] : d.Ran) EXPECT_TRUE(ran) << name;
}

// Each step is submitted alone and answered before the next; the clock moves only where a step
// says so.
TEST(LoginGate, BudgetsPerWindowOverAllAddresses) {
  FakeClock clock(now());
  LoginGateOptions opt;
  opt.FreshChecks = 2;
  opt.RepeatChecks = 1;
  opt.Window = 300s;
  GateDriver d;  // first: the gate's thread posts into its io_context until the gate is gone
  LoginGate gate(opt);
  struct Step {
    Lane L;
    bool Right;
    bool Ran;
    std::chrono::seconds AdvanceFirst{0};
  };
  const std::vector<Step> steps = {
      {Lane::kFresh, false, true},    {Lane::kFresh, false, true},  {Lane::kFresh, false, false},
      {Lane::kRepeat, false, true},   {Lane::kRepeat, false, false},
      // Known browsers have no budget here: the tokens bound them.
      {Lane::kKnown, false, true},    {Lane::kKnown, false, true},  {Lane::kKnown, false, true},
      {Lane::kFresh, false, false, 299s},
      {Lane::kFresh, false, true, 1s},  // the first two are 300 s old: out of the window
      // A right password gives its check back.
      {Lane::kFresh, true, true},     {Lane::kFresh, true, true},   {Lane::kFresh, true, true},
      {Lane::kFresh, false, true},    {Lane::kFresh, false, false},
      {Lane::kRepeat, true, true},    {Lane::kRepeat, true, true},  {Lane::kRepeat, false, true},
      {Lane::kRepeat, false, false},  {Lane::kRepeat, false, true, 300s},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.Advance(steps[i].AdvanceFirst);
    std::string name = std::to_string(i);
    d.Submit(gate, steps[i].L, name, steps[i].Right);
    ASSERT_TRUE(d.WaitFor(i + 1)) << "step " << i;
    EXPECT_EQ(d.Ran[name], steps[i].Ran) << "step " << i;
  }
}

TEST(LoginGate, AFullQueueMakesRoomForFreshChecksOnly) {
  LoginGateOptions opt;
  opt.MaxWaiting = 2;
  GateDriver d;  // first: the gate's thread posts into its io_context until the gate is gone
  LoginGate gate(opt);
  Hold hold;
  asio::co_spawn(d.Io, gate.Run(Lane::kKnown, &hold.Check), [&](std::exception_ptr, bool ran) { d.Ran["hold"] = ran; });
  d.Io.poll();
  hold.WaitStarted();
  d.Submit(gate, Lane::kRepeat, "r1");
  d.Submit(gate, Lane::kRepeat, "r2");
  d.Submit(gate, Lane::kRepeat, "r3");  // full
  d.Submit(gate, Lane::kFresh, "f1");   // r2 makes way
  d.Submit(gate, Lane::kFresh, "f2");   // r1 makes way
  d.Submit(gate, Lane::kFresh, "f3");   // full of fresh checks
  d.Submit(gate, Lane::kKnown, "k1");   // never refused for room
  hold.Release();
  ASSERT_TRUE(d.WaitFor(8));
  EXPECT_EQ(d.Checked(), (std::vector<std::string>{"k1", "f1", "f2"}));
  EXPECT_EQ(d.Ran, (std::map<std::string, bool>{{"hold", true}, {"r1", false}, {"r2", false}, {"r3", false},
                                                {"f1", true}, {"f2", true}, {"f3", false}, {"k1", true}}));
}

TEST(LoginGate, StopRefusesWaitingAndLaterChecks) {
  auto gate = std::make_unique<LoginGate>();
  GateDriver d;
  Hold hold;
  asio::co_spawn(d.Io, gate->Run(Lane::kFresh, &hold.Check), [&](std::exception_ptr, bool ran) { d.Ran["hold"] = ran; });
  d.Io.poll();
  hold.WaitStarted();
  d.Submit(*gate, Lane::kFresh, "waiting");
  gate->Stop();
  d.Submit(*gate, Lane::kKnown, "later");
  ASSERT_TRUE(d.WaitFor(2));
  EXPECT_FALSE(d.Ran["waiting"]);
  EXPECT_FALSE(d.Ran["later"]);
  hold.Release();
  ASSERT_TRUE(d.WaitFor(3));
  EXPECT_TRUE(d.Ran["hold"]) << "the check in progress finishes";
  gate.reset();  // joins its thread
  EXPECT_EQ(d.Checked(), std::vector<std::string>{});
}

namespace {

const std::vector<std::pair<std::string, std::string>> kPost = {{"X-Tavlo", "1"},
                                                                  {"Content-Type", "application/json"}};
constexpr const char* kRight = R"({"password":"dogru-sifre-2024"})";
constexpr const char* kWrong = R"({"password":"yanlis"})";

// A LAN-mode panel with its password set (or its setup code) and small budgets.
struct LanPanel {
  TempDir Dir;
  std::string Host;
  int Port;
  std::shared_ptr<Settings> Store;
  CannedBackend Backend;
  std::unique_ptr<PanelServer> Server;

  LanPanel(std::string host, LoginGateOptions checks, std::string setupCode = "")
      : Host(std::move(host)), Port(freePort(Host)), Store(makeSettings(Dir, Host, Port, setupCode)), Backend(Store) {
    if (setupCode.empty()) Store->Update([](SettingsData& d) { d.PanelPasswordHash = hashPassword("dogru-sifre-2024"); });
    PanelOptions opt;
    opt.Checks = checks;
    Server = std::make_unique<PanelServer>(Backend, opt);
    auto r = Server->Listen();
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
  }
  RawResponse Post(const std::string& from, const std::string& target, const std::string& body,
                   const std::string& cookie = "") {
    auto h = kPost;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return requestFrom(from, Host, Port, "POST", target, h, body);
  }
  RawResponse Get(const std::string& from, const std::string& target) {
    return requestFrom(from, Host, Port, "GET", target);
  }
};

// "name=value" of the answer's Set-Cookie called `name`.
std::string setCookie(const RawResponse& r, const std::string& name, std::string* attributes = nullptr) {
  auto [from, to] = r.Headers.equal_range("set-cookie");
  for (auto it = from; it != to; ++it) {
    if (it->second.rfind(name + "=", 0) == 0) {
      if (attributes) *attributes = it->second.substr(it->second.find(';'));
      return it->second.substr(0, it->second.find(';'));
    }
  }
  return "";
}

struct Tally {
  std::atomic<int> Checked{0}, Refused{0}, Other{0};
};

// `threads` threads post wrong passwords from `addresses` addresses 127.<net>.0.1, ..., each
// address `rounds` times, round-robin.
void guess(LanPanel& p, int net, int addresses, int rounds, int threads, Tally& t) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (int k; (k = next++) < addresses * rounds;) {
        int a = k % addresses;
        std::string from = "127." + std::to_string(net) + "." + std::to_string(a / 200) + "." + std::to_string(a % 200 + 1);
        int s = p.Post(from, "/api/panel/login", kWrong).Status;
        if (s == 401) ++t.Checked;
        else if (s == 429) ++t.Refused;
        else ++t.Other;
      }
    });
  }
  for (auto& th : pool) th.join();
}

}  // namespace

// Before a limit over all addresses, each of the guessing addresses below had 8 checks.
TEST(PanelGuessing, ManyAddressesStopAtTheBudgetWhileRightPasswordsGetIn) {
  FakeClock clock(now());
  LoginGateOptions checks;
  checks.FreshChecks = 12;
  checks.RepeatChecks = 6;
  LanPanel p("127.0.0.131", checks);

  // A browser that logged in before the guessing.
  RawResponse first = p.Post("127.61.9.1", "/api/panel/login", kRight);
  ASSERT_EQ(first.Status, 200);
  std::string attributes;
  const std::string device = setCookie(first, "tavlo_device", &attributes);
  ASSERT_EQ(device.size(), std::string("tavlo_device=").size() + 43);
  EXPECT_EQ(attributes, "; Path=/api/panel/login; Max-Age=2592000; HttpOnly; SameSite=Strict");
  EXPECT_FALSE(setCookie(first, "tavlo_session").empty());

  // 16 threads, 8 addresses, 12 wrong passwords each. Meanwhile the known browser logs in, and
  // other requests are answered while checks wait.
  Tally t;
  std::thread flood([&] { guess(p, 61, 8, 12, 16, t); });
  std::vector<int> during;
  for (int i = 0; i < 5; ++i) {
    during.push_back(p.Get("127.61.9.3", "/api/panel").Status);
    during.push_back(p.Get("127.61.9.3", "/").Status);
    during.push_back(p.Post("127.61.9.1", "/api/panel/login", kRight, device).Status);
  }
  flood.join();
  EXPECT_EQ(during, std::vector<int>(15, 200));
  EXPECT_EQ(t.Other, 0);
  EXPECT_EQ(t.Checked + t.Refused, 96);
  // One fresh check per address, then the repeat budget.
  EXPECT_GE(t.Checked, 8);
  EXPECT_LE(t.Checked, 8 + 6);

  // Their addresses have failed by now: a new browser on an address without failures gets
  // through on what is left of the fresh budget.
  EXPECT_EQ(p.Post("127.61.9.2", "/api/panel/login", kRight).Status, 200);

  // More new addresses than the fresh budget holds: the budget is spent, and a new browser is
  // refused like a limited address; the known browser still gets in.
  Tally wide;
  guess(p, 62, 40, 1, 16, wide);
  EXPECT_LE(wide.Checked, 12 - 8);
  EXPECT_GE(wide.Refused, 40 - 4);
  RawResponse refused = p.Post("127.61.9.4", "/api/panel/login", kRight);
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Json()["error"], "Çok fazla deneme. 5 dakika bekleyin.");
  RawResponse known = p.Post("127.61.9.1", "/api/panel/login", kRight, device);
  EXPECT_EQ(known.Status, 200);
  EXPECT_EQ(setCookie(known, "tavlo_device"), device) << "the same browser keeps its token";

  // A token that brings wrong passwords ends after three: its address is then one that failed.
  for (int i = 0; i < PanelHandler::kDeviceFailures; ++i) {
    EXPECT_EQ(p.Post("127.61.9.1", "/api/panel/login", kWrong, device).Status, 401) << i;
  }
  EXPECT_EQ(p.Post("127.61.9.1", "/api/panel/login", kRight, device).Status, 429);
  EXPECT_EQ(p.Post("127.61.9.5", "/api/panel/login", kRight, "tavlo_device=made-up").Status, 429)
      << "an unknown token is a new browser";

  // A new window.
  clock.Advance(300s);
  EXPECT_EQ(p.Post("127.61.9.4", "/api/panel/login", kRight).Status, 200);
}

TEST(PanelGuessing, SetupCodeGuessesFromManyAddressesShareTheBudget) {
  LoginGateOptions checks;
  checks.FreshChecks = 5;
  checks.RepeatChecks = 2;
  LanPanel p("127.0.0.132", checks, "482913");
  std::map<int, int> statuses;
  for (int a = 1; a <= 30; ++a) {
    std::string from = "127.63.0." + std::to_string(a);
    for (int k = 0; k < 2; ++k) {
      ++statuses[p.Post(from, "/api/panel/setup", R"({"password":"yeterince-uzun","code":"000000"})").Status];
    }
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 7}, {429, 53}}));
  EXPECT_TRUE(p.Store->Get().PanelPasswordHash.empty());
}

// Checks run on the gate's own thread: with every thread of the blocking pool busy (as a slow
// account or disk can make them), the panel login and the setup still answer.
TEST(PanelGuessing, PasswordChecksNeedNoBlockingPoolThread) {
  LanPanel login("127.0.0.133", {});
  LanPanel setup("127.0.0.134", {}, "482913");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  for (int i = 0; i < 64; ++i) {  // more than the pool has threads
    asio::post(Runtime::Instance().BlockingPool(), [released, &busy] {
      ++busy;
      released.wait();
    });
  }
  ASSERT_TRUE(waitUntil([&] { return busy > 0; }, 5s));
  RawResponse in = login.Post("127.64.0.1", "/api/panel/login", kRight);
  RawResponse wrong = login.Post("127.64.0.1", "/api/panel/login", kWrong);
  RawResponse made = setup.Post("127.64.0.2", "/api/panel/setup", R"({"password":"yeterince-uzun","code":"482913"})");
  release.set_value();
  EXPECT_EQ(in.Status, 200);
  EXPECT_EQ(wrong.Status, 401);
  EXPECT_EQ(made.Status, 200);
  EXPECT_TRUE(verifyPassword("yeterince-uzun", setup.Store->Get().PanelPasswordHash));
  EXPECT_FALSE(setCookie(made, "tavlo_device").empty()) << "the browser that set the password is known";
  ASSERT_TRUE(waitUntil([&] { return busy == 64; }, 10s));
}
