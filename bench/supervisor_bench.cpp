// Emit and UpdateLiveJob with the account unreachable, and Status over 200 monitors.
//   build/release/bench/supervisor_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/log.h"
#include "app/supervisor.h"
#include "cloud/event_hub.h"
#include "cloud/firebase.h"

using namespace tavlo;

namespace {

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "tavlo-bench-XXXXXX").string();
  return ::mkdtemp(t.data());
}

// Nothing listens on port 9: every document call fails at once, as with the network down.
struct Env {
  Env() {
    Dir = tempDir();
    ::setenv("TAVLO_DATA_DIR", Dir.c_str(), 1);
    ::setenv("FIRESTORE_EMULATOR_HOST", "127.0.0.1:9", 1);
    ::setenv("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9", 1);
    ::setenv("VARNITEL_UPDATE_URL", "http://127.0.0.1:9/m.json", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setupLogAt("/dev/null");
  }
  ~Env() { std::filesystem::remove_all(Dir); }
  std::string Dir;
};

Event event(std::string key) {
  Event e;
  e.Type = "print_finished";
  e.PrinterID = "p1";
  e.PrinterName = "X1";
  e.Body = "benchy · 12 g";
  e.DedupKey = std::move(key);
  return e;
}

// A signed-in hub whose first failed event keeps the publisher in its retry pause, so every
// later event only waits in the queue.
std::unique_ptr<EventHub> idleHub(Firebase& fb, const Env& env) {
  fb.ApplyForTest("id", "refresh", 3600, "u1");
  EventHubOptions opt;
  opt.RetryBase = std::chrono::hours(1);
  return std::make_unique<EventHub>(&fb, "tavlo-000000000000", "tr", env.Dir + "/seen_events.json", opt);
}

void BM_EmitWithoutKey(benchmark::State& state) {
  Env env;
  Firebase fb;
  auto hub = idleHub(fb, env);
  for (auto _ : state) hub->Emit(event(""));
}
BENCHMARK(BM_EmitWithoutKey);

// Each new key rewrites the de-duplication file; measured with 1,000 keys already seen.
void BM_EmitNewKey(benchmark::State& state) {
  Env env;
  Firebase fb;
  auto hub = idleHub(fb, env);
  for (int i = 0; i < 1000; ++i) hub->Emit(event("bambu:SERIAL0001|finish|warm-" + std::to_string(i)));
  int64_t n = 0;
  for (auto _ : state) hub->Emit(event("bambu:SERIAL0001|finish|job-" + std::to_string(n++)));
}
BENCHMARK(BM_EmitNewKey)->Iterations(2000);

void BM_UpdateLiveJob(benchmark::State& state) {
  Env env;
  Firebase fb;
  fb.ApplyForTest("id", "refresh", 3600, "u1");
  EventHub hub(&fb, "tavlo-000000000000", "tr", env.Dir + "/seen_events.json");
  Record job = {{"name", "benchy"}, {"status", "printing"}, {"progress", 42.5}, {"usedGrams", 3.2},
                {"filaments", Record::array({{{"index", 1}, {"grams", 3.2}, {"slot", "0"}}})}};
  int i = 0;
  for (auto _ : state) hub.UpdateLiveJob("p" + std::to_string(i++ % 8), "X1", job);
}
BENCHMARK(BM_UpdateLiveJob);

class StaticMonitor : public Monitor {
 public:
  explicit StaticMonitor(PrinterInfo p) : p_(std::move(p)) {
    PrinterSummary s;
    s.Name = p_.Name;
    s.Kind = "Bambu";
    s.IP = p_.IP;
    s.Status = "printing";
    s.Progress = 42;
    s.File = "benchy.gcode.3mf";
    s.Grams = 12.3;
    s.Colors = {"FF0000FF", "00FF00FF"};
    s.Filaments = {{"FF0000FF", "PLA", 6.1}, {"00FF00FF", "PETG", 6.2}};
    summary_ = s.ToRecord();
  }
  Result<> Command(const std::string&) override { return {}; }
  PrinterInfo Printer() override { return p_; }
  void SetPrinter(const PrinterInfo& p) override { p_ = p; }
  Result<std::string> Snapshot() override { return fail("yok"); }
  void Start() override {}
  void Stop() override {}
  Record Summary() override { return summary_; }

 private:
  PrinterInfo p_;
  Record summary_;
};

void BM_Status200(benchmark::State& state) {
  Env env;
  SupervisorOptions opt;
  opt.MakeMonitor = [](const PrinterInfo& p, EventSink*, const SettingsData&) { return std::make_shared<StaticMonitor>(p); };
  opt.SeenPath = env.Dir + "/seen_events.json";
  Supervisor sup(loadSettingsFrom(env.Dir + "/settings.json"), opt);
  std::vector<PrinterInfo> list;
  for (int i = 0; i < 200; ++i) {
    PrinterInfo p;
    p.ID = "p" + std::to_string(i);
    p.Name = "Printer " + std::to_string((i * 37) % 200);
    p.Kind = "bambu";
    p.IP = "10.0.0." + std::to_string(i % 250);
    p.AccessCode = "12345678";
    p.Serial = "SN" + std::to_string(i);
    list.push_back(p);
  }
  sup.Apply(list);
  for (int i = 0; i < 50; ++i) sup.Hub().Emit(event(""));
  for (auto _ : state) benchmark::DoNotOptimize(sup.Status());
}
BENCHMARK(BM_Status200)->Unit(benchmark::kMicrosecond);

// The monitors' own share of Status: 200 Summary calls (copies of a ten-key record).
void BM_Summaries200(benchmark::State& state) {
  std::vector<std::shared_ptr<Monitor>> monitors;
  for (int i = 0; i < 200; ++i) {
    PrinterInfo p;
    p.Name = "Printer " + std::to_string(i);
    monitors.push_back(std::make_shared<StaticMonitor>(p));
  }
  for (auto _ : state) {
    for (auto& m : monitors) benchmark::DoNotOptimize(m->Summary());
  }
}
BENCHMARK(BM_Summaries200)->Unit(benchmark::kMicrosecond);

}  // namespace
