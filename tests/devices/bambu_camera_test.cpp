// The cameras as the Bambu Lab monitor offers them: video only once a report names an RTSP
// address, the chamber camera whatever the report says, both against real peers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "camera/camera_peers.h"
#include "devices/bambu/bambu_monitor.h"
#include "support/recording_sink.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

// Runs a BambuMonitor against camera peers started as separate scripts on a loopback address. Each
// test makes a certificate in a temporary directory, starts its peers and waits until they are
// ready, and only then builds the monitor that will connect to them. Reports enter through
// HandleForTest, and the same address and access code go to the printer record and to the peers,
// so both sides agree.
constexpr const char* kIP = "127.0.0.88";
constexpr const char* kCode = "24681357";

PrinterInfo printer() {
  PrinterInfo p;
  p.ID = "doc1";
  p.Name = "X1C";
  p.Kind = "bambu";
  p.IP = kIP;
  p.AccessCode = kCode;
  p.Serial = "01S00C123456789";
  return p;
}

// Short intervals keep the tests quick. Grabber.Wait stays at its default here; the test with the
// silent camera lowers it for itself.
BambuOptions fastOptions() {
  BambuOptions o;
  o.Camera.Grabber.Poll = 20ms;
  o.Camera.Grabber.IdleCheck = 50ms;
  o.Camera.Rtsp.Timeout = 3s;
  return o;
}

// The parsed text has no rtsp_url until it is added here, so a test can pass an address or a word
// such as "disable".
Record report(const std::string& rtspURL) {
  Record r = Record::parse(R"({"gcode_state":"IDLE","ipcam":{"ipcam_dev":"1"}})");
  r["ipcam"]["rtsp_url"] = rtspURL;
  return r;
}

}  // namespace

TEST(BambuMonitorCamera, VideoOnceTheReportNamesAnRtspAddressAndTheChamberCameraAlways) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  Peer rtsp("rtsp_camera.py", {"--address", kIP, "--port", "322", "--code", kCode, "--variant", "h264", "--gop",
                               "15", "--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  ASSERT_TRUE(rtsp.Ready()) << rtsp.Output();
  Peer chamber("chamber_camera.py", {"--address", kIP, "--cert", dir / "cert.pem", "--key", dir / "key.pem", "--code",
                                     kCode, "--variant", "frames", "--fps", "10"});
  ASSERT_TRUE(chamber.Ready()) << chamber.Output();

  RecordingSink sink;
  auto m = std::make_shared<BambuMonitor>(printer(), &sink, fastOptions());

  // Before any report, and with a report whose address is not RTSP: no video, but a still.
  for (const Record& r : {Record::object(), report("disable")}) {
    // The empty record stands for the time before any report and is not handed over, so the first
    // round asks a monitor that has seen nothing.
    if (!r.empty()) m->HandleForTest(r);
    EXPECT_FALSE(m->PreferVideo()) << r.dump();
    auto kf = m->VideoKeyframe();
    ASSERT_FALSE(kf);
    EXPECT_EQ(kf.error().Message, "bu yazıcının kamerası Hub üzerinden henüz desteklenmiyor");
  }
  auto still = m->Snapshot();
  ASSERT_TRUE(still) << still.error().Message << "\n" << chamber.Output();
  // JPEG data starts with the bytes FF D8, so this tells a picture from other data.
  EXPECT_EQ(still->substr(0, 2), "\xff\xd8");

  m->HandleForTest(report(std::string("rtsps://") + kIP + ":322/streaming/live/1"));
  EXPECT_TRUE(m->PreferVideo());
  auto kf = m->VideoKeyframe();
  ASSERT_TRUE(kf) << kf.error().Message << "\n" << rtsp.Output();
  auto pic = decodeKeyframe(*kf);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Width, 320);

  // Stop ends both streams; later requests fail at once.
  m->Stop();
  EXPECT_FALSE(m->VideoKeyframe());
  EXPECT_FALSE(m->Snapshot());
}

TEST(BambuMonitorCamera, ChamberCameraThatSendsNothingGivesTheCameraOffText) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  Peer chamber("chamber_camera.py", {"--address", kIP, "--cert", dir / "cert.pem", "--key", dir / "key.pem", "--code",
                                     kCode, "--variant", "silent"});
  ASSERT_TRUE(chamber.Ready()) << chamber.Output();
  RecordingSink sink;
  BambuOptions o = fastOptions();
  // No picture will come, so Snapshot has to give up by itself; half a second lets the test end
  // soon.
  o.Camera.Grabber.Wait = 500ms;
  auto m = std::make_shared<BambuMonitor>(printer(), &sink, o);
  auto still = m->Snapshot();
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().Message, "yazıcının kamerasından görüntü gelmedi — yazıcıda kamera açık mı?");
  m->Stop();
}
