// The Bambu Lab RTSP(S) camera against GStreamer's RTSP server (tools/rtsp_camera.py) with TLS
// and basic authentication: keyframes that decode on their own, every error text, a new
// address, and nothing left behind when the stream ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "camera/bambu_camera.h"
#include "camera/rtsp_opener.h"
#include "camera_peers.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIP = "127.0.0.85";
constexpr const char* kOtherIP = "127.0.0.86";
constexpr const char* kCode = "24681357";

std::string url(const std::string& ip, const std::string& scheme = "rtsps") {
  return scheme + "://" + ip + ":322/streaming/live/1";
}

BambuCameraOptions fastOptions() {
  BambuCameraOptions o;
  o.Grabber.Poll = 20ms;
  o.Grabber.IdleCheck = 50ms;
  o.Rtsp.Timeout = 3s;
  return o;
}

int threadCount() {
  int n = 0;
  if (GDir* d = g_dir_open("/proc/self/task", 0, nullptr)) {
    while (g_dir_read_name(d)) ++n;
    g_dir_close(d);
  }
  return n;
}

class RtspTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeCertificate(dir_)); }
  std::unique_ptr<Peer> start(const std::string& variant, const std::string& ip = kIP, bool tls = true) {
    std::vector<std::string> args{"--address", ip,          "--port", "322",   "--code",
                                  kCode,       "--variant", variant,  "--gop", "15"};
    if (tls) args.insert(args.end(), {"--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem"});
    auto p = std::make_unique<Peer>("rtsp_camera.py", args);
    EXPECT_TRUE(p->Ready()) << p->Output();
    return p;
  }
  TempDir dir_;
};

}  // namespace

TEST(BambuRtspURL, OnlyTextBeginningWithRtsp) {
  struct Case {
    const char* State;
    std::string Want;
  };
  const Case cases[] = {
      {R"({"ipcam":{"rtsp_url":"rtsps://192.168.50.227:322/streaming/live/1"}})",
       "rtsps://192.168.50.227:322/streaming/live/1"},
      {R"({"ipcam":{"rtsp_url":"rtsp://10.0.0.5/live"}})", "rtsp://10.0.0.5/live"},
      {R"({"ipcam":{"rtsp_url":"disable"}})", ""},
      {R"({"ipcam":{"rtsp_url":""}})", ""},
      {R"({"ipcam":{"rtsp_url":7}})", ""},
      {R"({"ipcam":{"ipcam_dev":"0"}})", ""},
      {R"({"ipcam":"x"})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    std::string got = bambuRtspURL(Record::parse(c.State));
    EXPECT_EQ(got, c.Want) << c.State;
    EXPECT_EQ(BambuCamera::PreferVideo(got), !c.Want.empty()) << c.State;
  }
}

TEST_F(RtspTest, KeyframeOverRtspsDecodesOnItsOwn) {
  auto peer = start("h264");
  BambuCamera cam(fastOptions());
  auto kf = cam.VideoKeyframe(url(kIP), kCode);
  ASSERT_TRUE(kf) << kf.error().Message << "\n" << peer->Output();
  EXPECT_EQ(kf->substr(0, 5), std::string("\0\0\0\1\x67", 5));  // starts with the SPS
  auto pic = decodeKeyframe(*kf);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Width, 320);
  EXPECT_EQ(pic->Height, 240);
  EXPECT_EQ(peer->Count("request SETUP"), 1);
}

TEST_F(RtspTest, WithoutParameterSetsInTheDescriptionAndWithoutTLS) {
  // The SPS and PPS then come only inside the stream; plain rtsp:// works the same way.
  auto peer = start("no-sprop", kIP, false);
  BambuCamera cam(fastOptions());
  auto kf = cam.VideoKeyframe(url(kIP, "rtsp"), kCode);
  ASSERT_TRUE(kf) << kf.error().Message << "\n" << peer->Output();
  EXPECT_TRUE(decodeKeyframe(*kf));
}

TEST_F(RtspTest, ErrorTexts) {
  struct Case {
    const char* Name;
    std::string Variant;  // "" for no camera at all
    std::string Address;
    std::string Code;
    std::string Want;
  };
  const Case cases[] = {
      {"no H.264 in the description", "mjpeg", url(kIP), kCode, "kamera H.264 vermiyor"},
      {"wrong access code", "h264", url(kIP), "11111111", "kamera açılamadı (LAN Mode Liveview açık mı?)"},
      {"nothing listening", "", url(kIP), kCode, "kameraya ulaşılamadı"},
      {"not an RTSP address", "", "rtspx://" + std::string(kIP) + "/live", kCode, "kamera adresi geçersiz"},
      {"no host", "", "rtsps:///streaming/live/1", kCode, "kamera adresi geçersiz"},
      {"no RTSP address reported", "", "", kCode, "bu yazıcının kamerası Hub üzerinden henüz desteklenmiyor"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Peer> peer;
    if (!c.Variant.empty()) peer = start(c.Variant);
    BambuCamera cam(fastOptions());
    auto kf = cam.VideoKeyframe(c.Address, c.Code);
    ASSERT_FALSE(kf) << c.Name;
    EXPECT_EQ(kf.error().Message, c.Want) << c.Name;
    if (c.Variant == "mjpeg") {
      EXPECT_EQ(peer->Count("request SETUP"), 0) << peer->Output();
    }
  }
}

TEST_F(RtspTest, NewAddressNewStream) {
  auto a = start("h264", kIP);
  auto b = start("h264", kOtherIP);
  BambuCamera cam(fastOptions());
  ASSERT_TRUE(cam.VideoKeyframe(url(kIP), kCode));
  ASSERT_TRUE(cam.VideoKeyframe(url(kIP), kCode));
  EXPECT_EQ(a->Count("request DESCRIBE"), 1);
  EXPECT_EQ(b->Count("request DESCRIBE"), 0);
  ASSERT_TRUE(cam.VideoKeyframe(url(kOtherIP), kCode));
  EXPECT_EQ(b->Count("request DESCRIBE"), 1);
}

TEST_F(RtspTest, StreamEndsPromptlyAndLeavesNothingBehind) {
  auto peer = start("h264");
  // The first stream sets up what lives on (the io threads, GStreamer and its thread pools);
  // later ones must add nothing to it.
  int fdsAfterFirst = 0, threadsAfterFirst = 0;
  std::string first;
  for (int round = 0; round < 3; ++round) {
    BambuCamera cam(fastOptions());
    ASSERT_TRUE(cam.VideoKeyframe(url(kIP), kCode));
    auto stopped = std::chrono::steady_clock::now();
    cam.Stop();
    // The camera's session ends with the connection (after a TEARDOWN, which a stream stopped
    // while its start is still being answered cannot always say), sooner than the 15 s after
    // which an unwanted stream would close by itself, even on a busy machine.
    ASSERT_TRUE(peer->WaitFor("closed", 10s, round + 1)) << peer->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    EXPECT_TRUE(waitUntil([&] { return livePipelinesForTest() == 0; }, 3s));
    if (round == 0) {
      fdsAfterFirst = openDescriptors();
      threadsAfterFirst = threadCount();
      first = describeDescriptors();
      continue;
    }
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= fdsAfterFirst; }, 3s)) << "after the first stream\n"
                                                                                   << first << "now\n"
                                                                                   << describeDescriptors();
  }
  // GStreamer keeps a few idle pool threads; repeated streams must not add to them.
  EXPECT_LE(threadCount(), threadsAfterFirst + 2);
}

TEST_F(RtspTest, CameraThatGoesAwayEndsTheStreamWithAnError) {
  auto peer = start("h264");
  BambuCamera cam(fastOptions());
  ASSERT_TRUE(cam.VideoKeyframe(url(kIP), kCode));
  peer->Stop();
  // The stream fails (its client's own error), and the next stream cannot reach the camera.
  bool failed = waitUntil([&] { return !cam.VideoKeyframe(url(kIP), kCode); }, 30s);
  ASSERT_TRUE(failed);
  auto kf = cam.VideoKeyframe(url(kIP), kCode);
  ASSERT_FALSE(kf);
  EXPECT_EQ(kf.error().Message, "kameraya ulaşılamadı");
}

TEST_F(RtspTest, CameraThatGoesSilentAfterPlayEndsTheStreamAndTheNextRequestStartsAgain) {
  auto peer = start("silent");
  auto opt = fastOptions();
  opt.Grabber.Wait = 20s;
  opt.Rtsp.NoMedia = 2s;
  BambuCamera cam(opt);
  auto kf = cam.VideoKeyframe(url(kIP), kCode);
  ASSERT_FALSE(kf) << "a keyframe from a silent camera";
  EXPECT_EQ(kf.error().Message, "kamera yayını durdu") << peer->Output();
  EXPECT_EQ(peer->Count("request PLAY"), 1) << peer->Output();
  // The stream ended: the next request starts a new one, which fails the same way.
  kf = cam.VideoKeyframe(url(kIP), kCode);
  ASSERT_FALSE(kf);
  EXPECT_EQ(kf.error().Message, "kamera yayını durdu");
  EXPECT_EQ(peer->Count("request PLAY"), 2) << peer->Output();
}
