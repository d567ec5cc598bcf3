// Load of many Bambu Lab monitors: 100 simulated printers behind one real mosquitto broker (TLS),
// each sending a partial report every second, watched by 100 monitors in this process.
// Reports the CPU share of this process (the hub's side) per core, the broker's CPU share as the
// reference of the same message flow, and the resident memory each monitor adds.
//
// Needs mosquitto, mosquitto_passwd, openssl and python3-paho-mqtt; binds 127.0.0.48:8883.
// Environment: BAMBU_BENCH_PRINTERS (100), BAMBU_BENCH_SECONDS (30).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/bambu/bambu_monitor.h"
#include "bench_support.h"

namespace {

using namespace tavlo;
using namespace tavlo::bench;
using namespace std::chrono_literals;

constexpr const char* kIP = "127.0.0.48";
// The broker refuses anonymous clients, so the password file, the simulator and the monitors must
// all use this same code.
constexpr const char* kCode = "13572468";

class NullSink : public EventSink {
 public:
  void Emit(Event) override { Events++; }
  void UpdateLiveJob(const std::string&, const std::string&, Record) override {}
  bool RelayLive() override { return false; }
  std::atomic<int> Events{0};
};

void BM_BambuHundredPrinters(benchmark::State& state) {
  const int printers = envInt("BAMBU_BENCH_PRINTERS", 100);
  const int seconds = envInt("BAMBU_BENCH_SECONDS", 30);
  // mkdtemp fills in the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/bambu-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // run() waits for the process to end, so the key and certificate exist before the broker reads
  // them.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=bench"},
      dir + "/openssl.log");
  run({"mosquitto_passwd", "-c", "-b", dir + "/passwd", "bblp", kCode}, dir + "/passwd.log");
  {
    std::ofstream c(dir + "/mosquitto.conf");
    // A mosquitto started as root drops to another user unless told otherwise; "user root" keeps
    // its access to the files in this private folder.
    c << "allow_anonymous false\npassword_file " << dir << "/passwd\npersistence false\nuser root\n"
      << "log_dest stderr\nlog_type error\nlistener 8883 " << kIP << "\ncertfile " << dir
      << "/cert.pem\nkeyfile " << dir << "/key.pem\n";
  }
  // spawn() returns at once; the sleep gives the listener time to open before the simulator
  // connects.
  pid_t broker = spawn({"mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
  std::this_thread::sleep_for(1s);
  std::string base = std::string(TAVLO_SOURCE_DIR) + "/tests/data/bambu/bambuboard_X1_printer2_RUNNING_compact.json";
  pid_t sim = spawn({"/usr/bin/python3", std::string(TAVLO_SOURCE_DIR) + "/tools/bambu_sim.py", "--host", kIP, "--code",
                     kCode, "--count", std::to_string(printers), "--prefix", "BENCH", "--interval", "1", "--base", base},
                    dir + "/sim.log");
  std::this_thread::sleep_for(2s);

  // Declared before the monitors, which hold its address, so it is destroyed after them.
  NullSink sink;
  std::vector<std::shared_ptr<BambuMonitor>> monitors;
  for (auto _ : state) {
    double rss0 = rssKiB();
    for (int i = 0; i < printers; ++i) {
      PrinterInfo p;
      p.ID = "bench" + std::to_string(i);
      p.Name = p.ID;
      p.Kind = "bambu";
      p.IP = kIP;
      p.AccessCode = kCode;
      char serial[32];
      // i = 7 gives BENCH00007; the prefix must match the simulator's --prefix.
      std::snprintf(serial, sizeof serial, "BENCH%05d", i);
      p.Serial = serial;
      BambuOptions o;
      // Answers with no slice info, which keeps file fetching out of the measured load.
      o.Fetch = [](const PrinterInfo&, const std::string&, const std::string&) { return std::optional<SliceInfo>(); };
      auto m = std::make_shared<BambuMonitor>(p, &sink, o);
      m->Start();
      monitors.push_back(m);
    }
    // Running out of time does not fail the run; missing connections show up in the "connected"
    // counter.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      int up = 0;
      for (auto& m : monitors) up += m->ConnectedForTest() ? 1 : 0;
      if (up == printers || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(3s);  // full states received and merged
    double rss1 = rssKiB();
    // Both CPU readings are running totals, so only their differences across the window count.
    double cpu0 = selfCpuSeconds(), b0 = procCpuSeconds(broker);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = selfCpuSeconds() - cpu0, bcpu = procCpuSeconds(broker) - b0;
    // Counted again after the window, so connections lost during it show.
    int up = 0;
    for (auto& m : monitors) up += m->ConnectedForTest() ? 1 : 0;
    int64_t seenLate = 0;
    for (auto& m : monitors) seenLate += m->Summary()["lastSeen"].get<int64_t>() > 0 ? 1 : 0;
    state.counters["printers"] = printers;
    state.counters["connected"] = up;
    state.counters["reporting"] = double(seenLate);
    // CPU time covers all threads: 1.5 s used in a 30 s window gives 5, and several busy cores can
    // exceed 100.
    state.counters["hub_cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["broker_cpu_pct_of_core"] = 100.0 * bcpu / wall;
    // procCpuSeconds gives 0 when it cannot read the process, hence the guard.
    state.counters["hub_over_broker"] = bcpu > 0 ? cpu / bcpu : 0;
    // Growth of 25600 KiB over 100 printers gives 256 each.
    state.counters["rss_kib_per_printer"] = (rss1 - rss0) / printers;
    for (auto& m : monitors) m->Stop();
    monitors.clear();
  }
  finish(sim);
  finish(broker);
}

// One iteration, since the body times its own window; real time, since this thread mostly sleeps.
BENCHMARK(BM_BambuHundredPrinters)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
