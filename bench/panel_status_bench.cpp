// GET /api/status with 50 printers: the panel server against nginx serving the same JSON as a
// static file, both measured with wrk on loopback in the same run. Reports requests per second
// of each and their ratio. Needs wrk and nginx (scripts/setup.sh --test). Run it from a Release
// build: bench/panel_bench.sh.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "core/printer.h"
#include "panel/web.h"
#include "quiet_backend.h"

using namespace tavlo;

namespace {

// Builds the record the way the Supervisor does: every monitor's summary under its lock, sorted
// by name, plus the recent events and the offer.
class FiftyPrinters : public bench::QuietBackend {
 public:
  explicit FiftyPrinters(std::shared_ptr<Settings> s) : QuietBackend(std::move(s)) {
    for (int i = 0; i < 50; ++i) {
      PrinterSummary p;
      p.Name = "Yazıcı " + std::to_string(50 - i);
      p.Kind = i % 2 ? "Bambu" : "Creality";
      p.IP = "192.168.1." + std::to_string(10 + i);
      p.Status = i % 3 ? "printing" : "idle";
      p.Progress = i * 1.7;
      p.File = "parca_" + std::to_string(i) + ".gcode.3mf";
      p.Grams = 12.5 * i;
      p.Colors = {"#FF0000", "#00FF00"};
      p.Filaments = {{"#FF0000", "PLA", 10.5}, {"#00FF00", "PETG", 2.25}};
      p.RemainingMinutes = 90 - i;
      p.LastSeen = 1700000000 + i;
      printers_.push_back(p);
    }
  }
  Record Status() override {
    std::vector<Record> list;
    {
      std::lock_guard lk(mu_);
      for (auto& p : printers_) list.push_back(p.ToRecord());
    }
    std::sort(list.begin(), list.end(), [](const Record& a, const Record& b) {
      return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
    Record events = Record::array();
    for (int i = 0; i < 50; ++i) {
      events.push_back(Record{{"type", "print_finished"}, {"title", "Baskı bitti"},
                              {"body", "parca_" + std::to_string(i) + " · 12 g"}, {"created", 1700000000 + i}});
    }
    return Record{{"version", "0.9.7"}, {"signedIn", true}, {"email", "a@example.com"}, {"printers", list},
                  {"events", events}, {"update", nullptr}, {"remote", Record{{"control", true}, {"camera", true}}}};
  }
 private:
  std::mutex mu_;
  std::vector<PrinterSummary> printers_;
};

// Returns what the command wrote to standard output, read until the pipe closes. If the pipe can't
// be opened the result is empty, which requestsPerSecond turns into 0.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

// Takes the rate from wrk's summary: "Requests/sec:  51234.56" gives 51234.56. Output without that
// line, such as after a failed connection, gives 0.
double requestsPerSecond(const std::string& wrkOut) {
  std::smatch m;
  if (std::regex_search(wrkOut, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return std::stod(m[1]);
  return 0;
}

void BM_StatusAgainstNginx(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("panel-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "www/api");
  SettingsData d;
  d.PanelHost = "127.0.0.1";
  d.PanelPort = 18765;
  auto settings = std::make_shared<Settings>(d, (dir / "settings.json").string());
  FiftyPrinters backend(settings);
  PanelServer server(backend);
  // The same server building the record for every request, for comparison.
  SettingsData d2 = d;
  d2.PanelPort = 18767;
  auto settings2 = std::make_shared<Settings>(d2, (dir / "settings2.json").string());
  FiftyPrinters backend2(settings2);
  PanelOptions uncached;
  uncached.StatusCacheFor = std::chrono::milliseconds(0);
  PanelServer server2(backend2, uncached);
  if (auto r = server.Listen(); !r) {
    state.SkipWithError(r.error().Message.c_str());
    return;
  }
  if (auto r = server2.Listen(); !r) {
    state.SkipWithError(r.error().Message.c_str());
    return;
  }
  std::ofstream(dir / "www/api/status") << backend.Status().dump() << "\n";
  std::ofstream(dir / "nginx.conf")
      << "worker_processes 1;\ndaemon off;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
      << (dir / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
      << " client_body_temp_path " << dir.string() << ";\n proxy_temp_path " << dir.string() << ";\n"
      << " fastcgi_temp_path " << dir.string() << ";\n uwsgi_temp_path " << dir.string() << ";\n scgi_temp_path "
      << dir.string() << ";\n types { application/json status; }\n server { listen 127.0.0.1:18766; root "
      << (dir / "www").string() << "; default_type application/json; }\n}\n";
  // Made before the fork: the hub's threads run, and the child may only make system calls.
  std::string conf = (dir / "nginx.conf").string(), prefix = dir.string();
  pid_t nginx = fork();
  if (nginx == 0) {
    execlp("nginx", "nginx", "-c", conf.c_str(), "-p", prefix.c_str(), nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Same client settings for both: 2 threads, 32 connections, keep-alive.
  std::string wrk = "wrk -t2 -c32 -d8s ";
  double hub = 0, ref = 0, fresh = 0;
  for (auto _ : state) {
    run(wrk + "-d2s http://127.0.0.1:18765/api/status");  // warm-up
    hub = requestsPerSecond(run(wrk + "http://127.0.0.1:18765/api/status"));
    ref = requestsPerSecond(run(wrk + "http://127.0.0.1:18766/api/status"));
    fresh = requestsPerSecond(run(wrk + "http://127.0.0.1:18767/api/status"));
  }
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  server.Stop();
  server2.Stop();
  std::filesystem::remove_all(dir);
  state.counters["hub_rps"] = hub;
  state.counters["nginx_rps"] = ref;
  state.counters["hub_vs_nginx"] = ref > 0 ? hub / ref : 0;
  state.counters["uncached_rps"] = fresh;
  std::printf("GET /api/status (50 printers, %zu bytes): hub %.0f req/s, nginx %.0f req/s, ratio %.2f; "
              "record built per request %.0f req/s, ratio %.2f\n",
              backend.Status().dump().size() + 1, hub, ref, ref > 0 ? hub / ref : 0, fresh, ref > 0 ? fresh / ref : 0);
}

}  // namespace

// One iteration already takes about 26 seconds (2 + 8 + 8 + 8). Without the fixed count the
// library would repeat it, because waiting for wrk uses hardly any processor time in this thread.
BENCHMARK(BM_StatusAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond);
