// parseGcode against `wc -l` on the same generated 200 MB G-code file, in one run. The figure to
// watch is "vs_wc": parseGcode's throughput as a share of wc -l's (target ≥ 0.5). "rss_growth_MB"
// shows memory staying flat whatever the file size.
// Set TAVLO_GCODE_BENCH_MB to use another size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "devices/jobfiles/jobfiles.h"

namespace {

size_t targetBytes() {
  const char* mb = std::getenv("TAVLO_GCODE_BENCH_MB");
  return static_cast<size_t>(mb ? std::atol(mb) : 200) * 1000 * 1000;
}

// Moves, travel, retractions, comments and tool changes in the proportions a sliced job has.
const std::string& benchFile() {
  static const std::string kPath = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("tavlo-bench-" + std::to_string(targetBytes()) + ".gcode")).string();
    if (std::filesystem::exists(p) && std::filesystem::file_size(p) >= targetBytes()) return p;
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> step(-2, 2), e(0.01, 0.09), u(0, 1);
    std::fputs("; filament_colour = #FF0000;#00FF00\n; filament_type = PLA;PETG\nM83\n", f);
    double x = 100, y = 100;
    size_t written = 0;
    char line[128];
    while (written < targetBytes()) {
      double r = u(rng);
      int n;
      x += step(rng);
      y += step(rng);
      if (r < 0.80) n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f E%.5f\n", x, y, e(rng));
      else if (r < 0.90) n = std::snprintf(line, sizeof line, "G0 F12000 X%.3f Y%.3f\n", x, y);
      else if (r < 0.95) n = std::snprintf(line, sizeof line, ";TYPE:Inner wall\n");
      else if (r < 0.97) n = std::snprintf(line, sizeof line, "G1 E-0.8 F2400\n");
      else if (r < 0.99) n = std::snprintf(line, sizeof line, "G1 E0.8 F2400\n");
      else n = std::snprintf(line, sizeof line, "T%d\n", static_cast<int>(u(rng) * 2));
      std::fwrite(line, 1, static_cast<size_t>(n), f);
      written += static_cast<size_t>(n);
    }
    std::fclose(f);
    return p;
  }();
  return kPath;
}

double seconds(auto fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long maxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void parseOnce() {
  int fd = ::open(benchFile().c_str(), O_RDONLY | O_CLOEXEC);
  tavlo::FdSource src(fd);
  auto r = tavlo::parseGcode(src);
  ::close(fd);
  benchmark::DoNotOptimize(r);
}

void wcOnce() {
  std::string cmd = "wc -l '" + benchFile() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

// Both in each iteration, so load on the machine hits them alike.
void BM_GcodeVsWc(benchmark::State& state) {
  const double bytes = static_cast<double>(std::filesystem::file_size(benchFile()));
  wcOnce();  // warm the page cache
  parseOnce();
  const long rss0 = maxRssKb();
  double tParse = 0, tWc = 0;
  for (auto _ : state) {
    tWc += seconds(wcOnce);
    tParse += seconds(parseOnce);
  }
  state.counters["parse_MBps"] = bytes * static_cast<double>(state.iterations()) / tParse / 1e6;
  state.counters["wc_MBps"] = bytes * static_cast<double>(state.iterations()) / tWc / 1e6;
  state.counters["vs_wc"] = tWc / tParse;
  state.counters["rss_growth_MB"] = static_cast<double>(maxRssKb() - rss0) / 1024.0;
  state.counters["file_MB"] = bytes / 1e6;
}
BENCHMARK(BM_GcodeVsWc)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
