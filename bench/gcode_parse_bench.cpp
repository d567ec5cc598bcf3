// parseGcode against `wc -l` on the same 200 MB file, in one run. The file is real slicer output
// only: every .gcode in tests/data/jobfiles (and in $TAVLO_FIXTURES/gcode, /work/shared/fixtures
// by default, when present) and every Metadata/plate_N.gcode inside the .3mf archives there,
// identical copies counted once, concatenated in turn until the size is reached. The files used
// are listed on stderr. The figure to watch is "vs_wc": parseGcode's throughput as a share of
// wc -l's (target ≥ 0.5). "rss_growth_MB" shows memory staying flat whatever the file size.
// Set TAVLO_GCODE_BENCH_MB to use another size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/jobfiles/jobfiles.h"

namespace {

namespace fs = std::filesystem;

size_t targetBytes() {
  const char* mb = std::getenv("TAVLO_GCODE_BENCH_MB");
  return static_cast<size_t>(mb ? std::atol(mb) : 200) * 1000 * 1000;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct RealGcode {
  std::string Name;
  std::string Text;
};

// The Metadata/plate_N.gcode entries of a 3MF archive (Bambu Studio's sliced output).
void addPlates(const fs::path& archive, std::vector<RealGcode>& out) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) return;
  static const std::regex kPlate("(^|/)Metadata/plate_[0-9]+\\.gcode$");
  for (zip_int64_t i = 0, n = zip_get_num_entries(z, 0); i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!name || !std::regex_search(name, kPlate)) continue;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) continue;
    std::string text;
    char buf[64 * 1024];
    for (zip_int64_t k; (k = zip_fread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(k));
    zip_fclose(f);
    out.push_back({archive.filename().string() + ":" + name, std::move(text)});
  }
  zip_discard(z);
}

std::vector<RealGcode> realGcode() {
  std::vector<fs::path> dirs = {fs::path(TAVLO_SOURCE_DIR) / "tests/data/jobfiles"};
  const char* fx = std::getenv("TAVLO_FIXTURES");
  fs::path fixtures = fx ? fx : "/work/shared/fixtures";
  dirs.push_back(fixtures / "gcode");
  dirs.push_back(fixtures / "3mf");
  std::vector<RealGcode> found;
  for (const auto& dir : dirs) {
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
      if (p.extension() == ".gcode") found.push_back({p.filename().string(), readAll(p)});
      else if (p.extension() == ".3mf") addPlates(p, found);
    }
  }
  std::vector<RealGcode> out;
  std::set<std::string> seen;
  for (auto& g : found) {
    if (g.Text.empty() || !seen.insert(g.Text).second) continue;
    if (g.Text.back() != '\n') g.Text += '\n';
    out.push_back(std::move(g));
  }
  if (out.empty()) throw std::runtime_error("no real G-code found under tests/data/jobfiles");
  return out;
}

const std::string& benchFile() {
  static const std::string kPath = [] {
    auto sources = realGcode();
    size_t round = 0;
    std::string key;
    for (const auto& s : sources) {
      round += s.Text.size();
      key += s.Name + std::to_string(s.Text.size());
    }
    std::fprintf(stderr, "bench file: these real files in turn, %zu bytes a round\n", round);
    for (const auto& s : sources) std::fprintf(stderr, "  %9zu  %s\n", s.Text.size(), s.Name.c_str());
    std::string p = (fs::temp_directory_path() /
                     ("tavlo-bench-real-" + std::to_string(targetBytes()) + "-" +
                      std::to_string(std::hash<std::string>{}(key) % 1000000) + ".gcode")).string();
    if (fs::exists(p) && fs::file_size(p) >= targetBytes()) return p;
    std::string tmp = p + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + tmp);
    for (size_t written = 0, i = 0; written < targetBytes(); ++i) {
      const auto& s = sources[i % sources.size()].Text;
      std::fwrite(s.data(), 1, s.size(), f);
      written += s.size();
    }
    std::fclose(f);
    fs::rename(tmp, p);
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
