// Load of many Creality monitors: 100 simulated printers (tools/creality_sim.py --printing), each
// on its own loopback address at port 9999, all printing, so each monitor polls every 2 s (the
// default active period) with the full request cycle while the printer pushes its job state every
// second and a heart-beat every 10 s. The monitors run in this process on the hub's io_context.
// Reports the CPU share of this process (the hub's side) of one core, the simulator's CPU share
// as the reference of the same message flow, the resident memory each monitor adds, and the
// requests one printer received per second.
//
// Needs python3-websockets; binds 127.0.10.1 ... 127.0.10.N:9999.
// Environment: CREALITY_BENCH_PRINTERS (100), CREALITY_BENCH_SECONDS (120).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "devices/creality/creality_monitor.h"
#include "bench_support.h"

namespace {

using namespace tavlo;
using namespace tavlo::bench;
using namespace std::chrono_literals;

int g_controlPort = 0;

// One request on the simulator's control port.
nlohmann::json control(const nlohmann::json& req) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(g_controlPort));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  nlohmann::json out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string line = req.dump() + "\n", got;
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') got += c;
    out = nlohmann::json::parse(got, nullptr, false);
  }
  ::close(fd);
  return out;
}

int requestsSince(const std::string& ip, double since) {
  nlohmann::json got = control({{"cmd", "received"}, {"ip", ip}});
  int n = 0;
  if (!got.is_object()) return 0;
  for (auto& m : got["messages"]) {
    if (m["t"].get<double>() >= since && m["text"].get<std::string>().find("ReqPrinterPara") != std::string::npos) ++n;
  }
  return n;
}

class NullSink : public EventSink {
 public:
  void Emit(Event) override { Events++; }
  void UpdateLiveJob(const std::string&, const std::string&, Record) override { Lives++; }
  bool RelayLive() override { return false; }
  std::atomic<int> Events{0};
  std::atomic<int> Lives{0};
};

std::string address(int i) { return "127.0.10." + std::to_string(i + 1); }

void BM_CrealityHundredPrinters(benchmark::State& state) {
  const int printers = envInt("CREALITY_BENCH_PRINTERS", 100);
  const int seconds = envInt("CREALITY_BENCH_SECONDS", 120);
  char tmpl[] = "/tmp/creality-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  g_controlPort = freePort();
  std::string base = std::string(TAVLO_SOURCE_DIR) + "/tests/data/creality/creality2mqtt_K1SE_initial_snapshot_printing_reduced.json";
  pid_t sim = spawn({"/usr/bin/python3", std::string(TAVLO_SOURCE_DIR) + "/tools/creality_sim.py", "--count",
                     std::to_string(printers), "--first", "127.0.10.1", "--control", std::to_string(g_controlPort),
                     "--printing", "--tick", "1", "--heartbeat", "10", "--quiet", "--base", base},
                    dir + "/sim.log");
  std::this_thread::sleep_for(3s);
  Runtime::Instance();  // the io threads exist before the first measurement

  NullSink sink;
  std::vector<std::shared_ptr<CrealityMonitor>> monitors;
  for (auto _ : state) {
    double rss0 = rssKiB();
    for (int i = 0; i < printers; ++i) {
      PrinterInfo p;
      p.ID = "bench" + std::to_string(i);
      p.Name = p.ID;
      p.Kind = "creality";
      p.IP = address(i);
      auto m = std::make_shared<CrealityMonitor>(p, &sink);  // the default periods: 2 s printing, 15 s else
      m->Start();
      monitors.push_back(m);
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto connected = [&] {
      int up = 0;
      for (auto& m : monitors) up += m->Summary()["status"] != "offline" ? 1 : 0;
      return up;
    };
    while (connected() < printers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    // Past the first wait of the idle period (the state arrives after the first poll) and a few
    // cycles: slots, history and file list in.
    std::this_thread::sleep_for(20s);
    double rss1 = rssKiB();
    double cpu0 = selfCpuSeconds(), s0 = procCpuSeconds(sim);
    double since = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = selfCpuSeconds() - cpu0, scpu = procCpuSeconds(sim) - s0;
    double rss2 = rssKiB();
    int printing = 0;
    for (auto& m : monitors) printing += m->Summary()["status"] == "printing" ? 1 : 0;
    state.counters["printers"] = printers;
    state.counters["connected"] = connected();
    state.counters["printing"] = printing;
    state.counters["polls_per_s_printer1"] = requestsSince(address(0), since) / wall;
    state.counters["hub_cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["sim_cpu_pct_of_core"] = 100.0 * scpu / wall;
    state.counters["hub_over_sim"] = scpu > 0 ? cpu / scpu : 0;
    state.counters["rss_kib_per_printer"] = (rss1 - rss0) / printers;
    state.counters["rss_growth_kib_in_run"] = rss2 - rss1;
    state.counters["live_jobs"] = sink.Lives.load();
    for (auto& m : monitors) m->Stop();
    monitors.clear();
  }
  finish(sim);
}

BENCHMARK(BM_CrealityHundredPrinters)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
