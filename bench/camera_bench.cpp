// Cameras: time from a first request to the first keyframe, for an RTSPS camera (GStreamer's RTSP
// server) and a WebRTC camera (a webrtcbin sender), set against the camera's keyframe interval;
// and the CPU this process spends while one stream is held open by a request every 2 s, beside
// the CPU of the camera process that encodes and sends it (the reference of the same stream).
//
// The cameras send what a Bambu Lab X1 reports for its camera: 1080p H.264 ("resolution":
// "1080p" in the printers' reports), at 15 frames a second with a keyframe every 2 s.
// Needs python3-gi, the GStreamer RTSP server and plugins, openssl; binds 127.0.11.1:322 and
// 127.0.11.2:8000. Environment: CAMERA_BENCH_SIZE (1920x1080), CAMERA_BENCH_ROUNDS (8),
// CAMERA_BENCH_SECONDS (20).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/bambu_camera.h"
#include "camera/creality_camera.h"
#include "bench_support.h"

namespace {

using namespace tavlo;
using namespace tavlo::bench;
using namespace std::chrono_literals;

constexpr const char* kRtspIP = "127.0.11.1";
constexpr const char* kWebRtcIP = "127.0.11.2";
constexpr const char* kCode = "31415926";
constexpr int kFps = 15;
constexpr int kGop = 30;  // a keyframe every 2 s
constexpr double kIntervalSeconds = double(kGop) / kFps;

bool waitForLine(const std::string& log, const std::string& line, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream f(log);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    if (s.find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A camera process from tools/, with its own temporary folder (certificate, log).
class Camera {
 public:
  explicit Camera(const std::string& tool, std::vector<std::string> args, bool tls) {
    char tmpl[] = "/tmp/camera-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (tls) {
      pid_t p = spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem", "-days", "2", "-subj",
                       "/CN=bench"},
                      dir_ + "/openssl.log");
      int st;
      waitpid(p, &st, 0);
      args.insert(args.end(), {"--cert", dir_ + "/cert.pem", "--key", dir_ + "/key.pem"});
    }
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TAVLO_SOURCE_DIR) + "/tools/" + tool};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, dir_ + "/camera.log");
    ready_ = waitForLine(dir_ + "/camera.log", "ready", 30s);
  }
  ~Camera() {
    finish(pid_);
    std::system(("rm -rf " + dir_).c_str());
  }
  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

std::unique_ptr<Camera> rtspCamera() {
  return std::make_unique<Camera>(
      "rtsp_camera.py",
      std::vector<std::string>{"--address", kRtspIP, "--port", "322", "--code", kCode, "--gop", std::to_string(kGop),
                               "--fps", std::to_string(kFps), "--size", envString("CAMERA_BENCH_SIZE", "1920x1080")},
      true);
}

std::unique_ptr<Camera> webrtcCamera() {
  return std::make_unique<Camera>(
      "creality_camera.py",
      std::vector<std::string>{"--address", kWebRtcIP, "--snapshot", "none", "--gop", std::to_string(kGop), "--fps",
                               std::to_string(kFps), "--size", envString("CAMERA_BENCH_SIZE", "1920x1080")},
      false);
}

const std::string kRtspURL = std::string("rtsps://") + kRtspIP + ":322/streaming/live/1";

void report(benchmark::State& state, std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  state.counters["interval_s"] = kIntervalSeconds;
  if (seconds.empty()) return;
  state.counters["first_keyframe_min_s"] = seconds.front();
  state.counters["first_keyframe_median_s"] = seconds[seconds.size() / 2];
  state.counters["first_keyframe_max_s"] = seconds.back();
  state.counters["max_over_interval_plus_300ms"] = seconds.back() / (kIntervalSeconds + 0.3);
}

// A running camera that a new viewer joins: the first keyframe is the next one the camera makes,
// so it comes up to one interval after the stream is set up.
void BM_RtspsFirstKeyframe(benchmark::State& state) {
  auto cam = rtspCamera();
  if (!cam->Ready()) {
    state.SkipWithError("RTSP camera did not start");
    return;
  }
  // Keeps the camera's shared stream running, as a camera that is on anyway.
  BambuCamera warm;
  std::atomic<bool> stop{false};
  std::thread keep([&] {
    while (!stop) {
      (void)warm.VideoKeyframe(kRtspURL, kCode);
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(3s);
  std::vector<double> times;
  int failures = 0;
  const int rounds = envInt("CAMERA_BENCH_ROUNDS", 8);
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      BambuCamera viewer;
      auto t0 = std::chrono::steady_clock::now();
      auto kf = viewer.VideoKeyframe(kRtspURL, kCode);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (kf) {
        times.push_back(s);
      } else {
        ++failures;
      }
      viewer.Stop();
      // Join at different moments of the keyframe interval.
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + 370 * i % 2000));
    }
  }
  stop = true;
  keep.join();
  warm.Stop();
  state.counters["failures"] = failures;
  report(state, times);
}

// Each request starts a new peer connection; the camera's first picture and the one it makes
// for the picture loss indication are keyframes.
void BM_WebRtcFirstKeyframe(benchmark::State& state) {
  auto cam = webrtcCamera();
  if (!cam->Ready()) {
    state.SkipWithError("WebRTC camera did not start");
    return;
  }
  std::vector<double> times;
  int failures = 0;
  const int rounds = envInt("CAMERA_BENCH_ROUNDS", 8);
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      CrealityCamera viewer;
      auto t0 = std::chrono::steady_clock::now();
      auto kf = viewer.VideoKeyframe(kWebRtcIP);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (kf) {
        times.push_back(s);
      } else {
        ++failures;
      }
      viewer.Stop();
      std::this_thread::sleep_for(500ms);
    }
  }
  state.counters["failures"] = failures;
  report(state, times);
}

template <class Request>
void heldStream(benchmark::State& state, const Camera& cam, Request request) {
  const int seconds = envInt("CAMERA_BENCH_SECONDS", 20);
  for (auto _ : state) {
    if (!request()) {
      state.SkipWithError("no first keyframe");
      return;
    }
    std::this_thread::sleep_for(2s);  // settled
    double hub0 = selfCpuSeconds(), cam0 = procCpuSeconds(cam.Pid());
    auto t0 = std::chrono::steady_clock::now();
    int ok = 0, asked = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
      ++asked;
      ok += request() ? 1 : 0;
      std::this_thread::sleep_until(t0 + asked * 2s);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double hub = selfCpuSeconds() - hub0, sender = procCpuSeconds(cam.Pid()) - cam0;
    state.counters["requests"] = asked;
    state.counters["answered"] = ok;
    state.counters["hub_cpu_pct_of_core"] = 100.0 * hub / wall;
    state.counters["camera_cpu_pct_of_core"] = 100.0 * sender / wall;
    state.counters["hub_over_camera"] = sender > 0 ? hub / sender : 0;
  }
}

void BM_RtspsHeldStreamCpu(benchmark::State& state) {
  auto cam = rtspCamera();
  if (!cam->Ready()) {
    state.SkipWithError("RTSP camera did not start");
    return;
  }
  BambuCamera viewer;
  heldStream(state, *cam, [&] { return bool(viewer.VideoKeyframe(kRtspURL, kCode)); });
  viewer.Stop();
}

void BM_WebRtcHeldStreamCpu(benchmark::State& state) {
  auto cam = webrtcCamera();
  if (!cam->Ready()) {
    state.SkipWithError("WebRTC camera did not start");
    return;
  }
  CrealityCamera viewer;
  heldStream(state, *cam, [&] { return bool(viewer.VideoKeyframe(kWebRtcIP)); });
  viewer.Stop();
}

BENCHMARK(BM_RtspsFirstKeyframe)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WebRtcFirstKeyframe)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RtspsHeldStreamCpu)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WebRtcHeldStreamCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
