// Many cameras watched at once through the relay, against real peers: GStreamer's RTSP server as
// twelve printers' cameras, the relay stand-in as the phone and the Cloud Firestore emulator as
// the account. Every stream delivers frames, and the account is not held up meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/log.h"
#include "camera/bambu_camera.h"
#include "camera/camera_peers.h"
#include "cloud/event_hub.h"
#include "remote/relay.h"
#include "support/firestore_emulator.h"
#include "support/fake_relay.h"
#include "support/remote_peers.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::FirestoreEmulator;
using test::FakeRelay;
using test::Peer;
using test::ScopedEnv;
using test::TempDir;
using test::TestHub;
using test::waitUntil;

constexpr const char* kCameraIP = "127.0.0.108";
constexpr const char* kCode = "13572468";
constexpr int kCameras = 12;

// A Bambu Lab printer with an RTSP camera, as its monitor offers the camera.
class RtspPrinter : public Monitor, public VideoSource {
 public:
  RtspPrinter(std::string id, BambuCameraOptions opt) : id_(std::move(id)), camera_(opt) {}
  ~RtspPrinter() override { camera_.Stop(); }
  Result<> Command(const std::string&) override { return {}; }
  PrinterInfo Printer() override { return PrinterInfo{.ID = id_}; }
  void SetPrinter(const PrinterInfo&) override {}
  Result<std::string> Snapshot() override { return fail("no still"); }
  void Start() override {}
  void Stop() override { camera_.Stop(); }
  Record Summary() override { return Record::object(); }
  bool PreferVideo() override { return true; }
  Result<std::string> VideoKeyframe() override {
    return camera_.VideoKeyframe(std::string("rtsp://") + kCameraIP + ":322/streaming/live/1", kCode);
  }

 private:
  const std::string id_;
  BambuCamera camera_;
};

TEST(RelayCameras, TwelveWatchedAtOnceAllDeliverAndTheAccountIsNotHeldUp) {
  TempDir dir;
  setupLogAt(dir / "hub.log");
  FirestoreEmulator fs{"127.0.0.106"};
  ASSERT_TRUE(fs.Use());
  FakeRelay svc{"127.0.0.107"};
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  ScopedEnv url{"VARNITEL_RELAY_URL", svc.URL()};
  ScopedEnv ca{"SSL_CERT_FILE", svc.CAFile()};
  Peer camera("rtsp_camera.py", {"--address", kCameraIP, "--port", "322", "--code", kCode, "--gop", "15"});
  ASSERT_TRUE(camera.Ready()) << camera.Output();

  TestHub hub;
  hub.Fb.ApplyForTest(fs.IdToken("u1"), "", 3600, "u1");
  // Long waits: a request that held a thread while it waits would hold it for a minute.
  BambuCameraOptions cam;
  cam.Grabber.Wait = 60s;
  for (int i = 0; i < kCameras; ++i)
    hub.Add("printer-" + std::to_string(i), std::make_shared<RtspPrinter>("printer-" + std::to_string(i), cam));
  EventHubOptions eo;
  eo.RetryBase = 200ms;
  EventHub events(&hub.Fb, "hub-dev-1", "tr", dir / "seen_events.json", eo);
  RelayOptions ro;
  ro.Ping = 1s;
  ro.Frame = 500ms;
  ro.ReadLimit = 30s;
  Relay relay(&hub, monoNow(), ro);
  relay.Start();
  ASSERT_TRUE(waitUntil([&] { return relay.Active(); }, 20s)) << svc.Output();

  for (int i = 0; i < kCameras; ++i)
    svc.Send({{"t", "cam"}, {"printerId", "printer-" + std::to_string(i)}, {"on", true}});
  auto keyframes = [&] {
    std::map<std::string, int> n;
    for (auto& f : svc.Of("frame")) {
      if (f.contains("h264")) ++n[f["printerId"].get<std::string>()];
    }
    return n;
  };
  // An event written while every stream waits for its first picture.
  Event e;
  e.Type = "print_finished";
  e.PrinterID = "printer-0";
  e.PrinterName = "Atölye";
  e.Body = "kutu · 12 g";
  const auto emitted = std::chrono::steady_clock::now();
  events.Emit(e);
  ASSERT_TRUE(waitUntil([&] { return fs.Documents("users/u1/events/").size() == 1; }, 90s)) << fs.Output();
  const auto written = std::chrono::steady_clock::now() - emitted;
  EXPECT_LT(written, 10s) << "the event waited behind the cameras";

  // Every camera delivers, and goes on delivering.
  std::map<std::string, int> first;
  EXPECT_TRUE(waitUntil(
      [&] {
        first = keyframes();
        return first.size() == kCameras;
      },
      90s))
      << first.size() << " of " << kCameras << " cameras delivered\n"
      << camera.Output();
  EXPECT_TRUE(waitUntil(
      [&] {
        auto now = keyframes();
        for (auto& [id, n] : first) {
          if (now[id] < n + 2) return false;
        }
        return true;
      },
      60s));
  EXPECT_EQ(relay.CameraStreamsForTest(), static_cast<size_t>(kCameras));
}

}  // namespace
}  // namespace tavlo
