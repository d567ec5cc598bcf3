// Panel password guessing from many addresses: the panel in LAN mode (password set) on
// 127.0.0.2, 32 threads posting wrong panel passwords from 960 loopback addresses (127.10.x.y)
// for 20 s, one new connection a guess. Meanwhile, every 2 s, a user logs in with the right
// password twice: from a browser that logged in before the guessing began (it shows the
// browser cookie that login gave) and from a new browser on an address of its own; and a
// watcher reads GET /api/panel every 100 ms.
//
// Reports guesses checked (answered 401) and refused (429) per second, also against the checks
// one thread makes alone in the same run (the reference), the hub's CPU in cores (this
// process's CPU less the client threads' own), the users' login times and the watcher's answer
// times. Knobs: TAVLO_GUESS_SECONDS, TAVLO_GUESS_THREADS, TAVLO_GUESS_ADDRESSES.
// Run it from a Release build: bench/panel_guess_bench.sh.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "panel/password.h"
#include "panel/web.h"
#include "quiet_backend.h"

using namespace tavlo;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServer = "127.0.0.2";
constexpr const char* kPassword = "dogru-sifre-2024";

double threadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One request from `source` on a connection of its own; the answer's status, 0 for none.
// `cookies` goes as the Cookie header; the answer's Set-Cookie values are added to `setCookies`.
int request(const std::string& source, int port, const std::string& method, const std::string& target,
            const std::string& body, const std::string& cookies = "", std::string* setCookies = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, kServer, &to.sin_addr);
  int status = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + kServer +
                      "\r\nConnection: close\r\nX-Tavlo: 1\r\nContent-Type: application/json\r\n" +
                      (cookies.empty() ? "" : "Cookie: " + cookies + "\r\n") +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string raw;
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
      }
      if (raw.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(raw.c_str() + 9);
      for (size_t at = raw.find("\r\nSet-Cookie: "); setCookies && at != std::string::npos;
           at = raw.find("\r\nSet-Cookie: ", at + 1)) {
        size_t from = at + 14;
        std::string c = raw.substr(from, raw.find_first_of(";\r", from) - from);
        *setCookies += (setCookies->empty() ? "" : "; ") + c;
      }
    }
  }
  ::close(fd);
  return status;
}

struct Times {
  std::mutex Mu;
  std::vector<double> Ms;
  void Add(double ms) {
    std::lock_guard lk(Mu);
    Ms.push_back(ms);
  }
  double At(double q) {
    std::lock_guard lk(Mu);
    if (Ms.empty()) return 0;
    std::sort(Ms.begin(), Ms.end());
    return Ms[std::min(Ms.size() - 1, static_cast<size_t>(q * double(Ms.size())))];
  }
  size_t Count() {
    std::lock_guard lk(Mu);
    return Ms.size();
  }
};

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_GuessingFromManyAddresses(benchmark::State& state) {
  const int seconds = bench::envInt("TAVLO_GUESS_SECONDS", 20);
  const int threads = bench::envInt("TAVLO_GUESS_THREADS", 32);
  const int addresses = bench::envInt("TAVLO_GUESS_ADDRESSES", 960);
  auto dir = std::filesystem::temp_directory_path() / ("panel-guess-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  SettingsData d;
  d.PanelHost = kServer;
  d.PanelPort = bench::freePort();
  d.PanelPasswordHash = hashPassword(kPassword);
  auto settings = std::make_shared<Settings>(d, (dir / "settings.json").string());
  bench::QuietBackend backend(settings);
  PanelServer server(backend);
  if (auto r = server.Listen(); !r) {
    state.SkipWithError(r.error().Message.c_str());
    return;
  }
  const int port = d.PanelPort;
  const std::string wrong = R"({"password":"yanlis-tahmin"})";
  const std::string right = std::string(R"({"password":")") + kPassword + "\"}";

  std::atomic<bool> stop{false};
  std::atomic<long> checked{0}, refused{0}, other{0};
  std::atomic<int> knownOK{0}, knownRefused{0}, newOK{0}, newRefused{0};
  Times knownLogin, newLogin, watch;
  std::mutex cpuMu;
  double clientCpu = 0;
  auto addCpu = [&](double s) {
    std::lock_guard lk(cpuMu);
    clientCpu += s;
  };

  // The returning browser's earlier login.
  std::string browser;
  if (request("127.20.1.1", port, "POST", "/api/panel/login", right, "", &browser) != 200) {
    state.SkipWithError("the first login failed");
    return;
  }
  // (A hub without browser tokens gives none: the browser then logs in as any other.)
  std::string device;
  if (size_t at = browser.find("tavlo_device="); at != std::string::npos) {
    device = browser.substr(at, browser.find(';', at) - at);
  }

  // The reference: checks one thread makes in 2 s with nothing else running.
  const std::string stored = settings->Get().PanelPasswordHash;
  const auto r0 = std::chrono::steady_clock::now();
  int alone = 0;
  while (std::chrono::steady_clock::now() - r0 < 2s) {
    benchmark::DoNotOptimize(verifyPassword("yanlis-tahmin", stored));
    ++alone;
  }
  const double onePerSecond = alone / std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();

  for (auto _ : state) {
    const double cpu0 = bench::selfCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = t; !stop; i += threads) {
          int a = i % addresses;
          std::string src = "127.10." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
          int s = request(src, port, "POST", "/api/panel/login", wrong);
          if (s == 401) ++checked;
          else if (s == 429) ++refused;
          else ++other;
        }
        addCpu(threadCpuSeconds());
      });
    }
    pool.emplace_back([&] {
      for (int k = 1; !stop; ++k) {
        std::this_thread::sleep_for(2s);
        if (stop) break;
        auto t = std::chrono::steady_clock::now();
        int s = request("127.20.1.1", port, "POST", "/api/panel/login", right, device);
        knownLogin.Add(msSince(t));
        if (s == 200) ++knownOK;
        else ++knownRefused;
        t = std::chrono::steady_clock::now();
        s = request("127.20.0." + std::to_string(k % 250 + 1), port, "POST", "/api/panel/login", right);
        newLogin.Add(msSince(t));
        if (s == 200) ++newOK;
        else ++newRefused;
      }
      addCpu(threadCpuSeconds());
    });
    pool.emplace_back([&] {
      while (!stop) {
        std::this_thread::sleep_for(100ms);
        auto t = std::chrono::steady_clock::now();
        if (request("127.30.0.1", port, "GET", "/api/panel", "") == 200) watch.Add(msSince(t));
      }
      addCpu(threadCpuSeconds());
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double hubCores = (bench::selfCpuSeconds() - cpu0 - clientCpu) / wall;
    state.counters["checked_per_s"] = double(checked) / wall;
    state.counters["refused_per_s"] = double(refused) / wall;
    state.counters["hub_cores"] = hubCores;
    state.counters["checked_vs_one_thread"] = double(checked) / wall / onePerSecond;
    std::printf(
        "%d threads, %d addresses, %.1f s: %ld guesses checked (%.1f/s, %.2f x one thread's %.1f/s), "
        "%ld refused (%.0f/s), %ld other; hub CPU %.2f cores\n"
        "right password every 2 s, browser known from a login: %d logged in, %d refused; p50 %.0f ms, max %.0f ms\n"
        "right password every 2 s, new browser, new address: %d logged in, %d refused; p50 %.0f ms, max %.0f ms\n"
        "GET /api/panel every 100 ms: %zu answers, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        threads, addresses, wall, checked.load(), double(checked) / wall, double(checked) / wall / onePerSecond,
        onePerSecond, refused.load(), double(refused) / wall,
        other.load(), hubCores, knownOK.load(), knownRefused.load(), knownLogin.At(0.5), knownLogin.At(1.0),
        newOK.load(), newRefused.load(), newLogin.At(0.5), newLogin.At(1.0), watch.Count(),
        watch.At(0.5), watch.At(0.99), watch.At(1.0));
  }
  server.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_GuessingFromManyAddresses)->Iterations(1)->Unit(benchmark::kSecond);
