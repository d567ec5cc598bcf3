// The Bambu Lab RTSP(S) camera, read by the hub's own RTSP client, against GStreamer's RTSP server
// (tools/rtsp_camera.py) with and without TLS, basic and digest authentication: keyframes that
// decode on their own, every error text, a new address, and nothing left behind when the stream
// ends. Then against a hostile camera (tools/hostile_rtsp_camera.py): whatever it sends, the
// stream ends or waits within its limits, and a good camera beside it goes on giving pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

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
  std::unique_ptr<Peer> start(const std::string& variant, const std::string& ip = kIP, bool tls = true,
                              const std::string& auth = "basic") {
    std::vector<std::string> args{"--address", ip,    "--port", "322",   "--code", kCode,
                                  "--variant", variant, "--gop",  "15", "--auth", auth};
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

TEST_F(RtspTest, KeyframeDecodesOnItsOwnOverEitherTransportAndAuthentication) {
  struct Case {
    bool Tls;
    const char* Auth;
  };
  for (const Case c : {Case{true, "basic"}, Case{true, "digest"}, Case{false, "digest"}, Case{false, "basic"}}) {
    SCOPED_TRACE(std::string(c.Tls ? "rtsps " : "rtsp ") + c.Auth);
    auto peer = start("h264", kIP, c.Tls, c.Auth);
    BambuCamera cam(fastOptions());
    auto kf = cam.VideoKeyframe(url(kIP, c.Tls ? "rtsps" : "rtsp"), kCode);
    ASSERT_TRUE(kf) << kf.error().Message << "\n" << peer->Output();
    EXPECT_EQ(kf->substr(0, 5), std::string("\0\0\0\1\x67", 5));  // starts with the SPS
    auto pic = decodeKeyframe(*kf);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->Width, 320);
    EXPECT_EQ(pic->Height, 240);
    EXPECT_EQ(peer->Count("request SETUP"), 1);
    cam.Stop();
    EXPECT_TRUE(peer->WaitFor("request TEARDOWN", 5s)) << peer->Output();
  }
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
      {"wrong access code, digest", "digest", url(kIP), "11111111", "kamera açılamadı (LAN Mode Liveview açık mı?)"},
      {"nothing listening", "", url(kIP), kCode, "kameraya ulaşılamadı"},
      {"not an RTSP address", "", "rtspx://" + std::string(kIP) + "/live", kCode, "kamera adresi geçersiz"},
      {"no host", "", "rtsps:///streaming/live/1", kCode, "kamera adresi geçersiz"},
      {"no RTSP address reported", "", "", kCode, "bu yazıcının kamerası Hub üzerinden henüz desteklenmiyor"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Peer> peer;
    if (c.Variant == "digest") {
      peer = start("h264", kIP, true, "digest");
    } else if (!c.Variant.empty()) {
      peer = start(c.Variant);
    }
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
  // The first stream sets up what lives on (the io threads and pools); later ones must add
  // nothing to it.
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
    EXPECT_EQ(peer->Count("request TEARDOWN"), round + 1) << peer->Output();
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
  // Streams run on the hub's io threads: repeated ones start none of their own.
  EXPECT_LE(threadCount(), threadsAfterFirst);
}

TEST_F(RtspTest, CameraThatGoesAwayEndsTheStreamWithAnError) {
  auto peer = start("h264");
  BambuCamera cam(fastOptions());
  ASSERT_TRUE(cam.VideoKeyframe(url(kIP), kCode));
  peer->Stop();
  // The stream fails ("kamera yayını bitti": the connection ended), and the next stream cannot
  // reach the camera.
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

TEST_F(RtspTest, HostileCameraEndsOrStallsOnlyItsOwnStream) {
  // A good camera beside the hostile one keeps giving pictures through all of it.
  auto good = start("h264", kOtherIP);
  BambuCamera goodCam(fastOptions());
  ASSERT_TRUE(goodCam.VideoKeyframe(url(kOtherIP), kCode));

  struct Case {
    std::string Variant;
    std::vector<std::string> Extra;
    std::string Want;  // the error the hostile stream ends with, or "" when it just gives no picture
    std::string Seen;  // what the camera must have got to
  };
  const Case cases[] = {
      // Every access unit is cut by an SSRC change: no keyframe, and the stream runs on.
      {"ssrc", {"--every", "5"}, "", "playing"},
      {"garbage", {"--good", "30"}, "kameranın yanıtı okunamadı", "garbage frames sent"},
      {"mute", {}, "kamera yayını durdu", "playing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Variant);
    std::vector<std::string> args{"--address", kIP, "--port", "322", "--code", kCode, "--variant", c.Variant,
                                  "--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem"};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    Peer hostile("hostile_rtsp_camera.py", args);
    ASSERT_TRUE(hostile.Ready()) << hostile.Output();
    auto opt = fastOptions();
    opt.Rtsp.NoMedia = 2s;
    // Each request waits for a picture newer than the last, so it is there when the stream ends.
    opt.Grabber.Fresh = 100ms;
    BambuCamera cam(opt);
    std::set<std::string> errors;
    const auto until = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < until && (c.Want.empty() || !errors.contains(c.Want))) {
      auto t0 = std::chrono::steady_clock::now();
      auto kf = cam.VideoKeyframe(url(kIP), kCode);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, opt.Grabber.Wait + 2s);
      if (kf) {
        EXPECT_TRUE(decodeKeyframe(*kf)) << "a keyframe with a piece of another stream in it";
      } else {
        errors.insert(kf.error().Message);
      }
      auto other = goodCam.VideoKeyframe(url(kOtherIP), kCode);
      ASSERT_TRUE(other) << other.error().Message;
    }
    EXPECT_GE(hostile.Count(c.Seen), 1) << hostile.Output();
    if (c.Want.empty()) {
      EXPECT_EQ(errors, std::set<std::string>{"kamera görüntüsü bekleniyor"});
    } else {
      EXPECT_TRUE(errors.contains(c.Want)) << hostile.Output();
    }
    cam.Stop();
    EXPECT_TRUE(hostile.WaitFor("closed", 10s)) << hostile.Output();
  }
}

TEST_F(RtspTest, RepliesThatNeverEndFailTheDescriptionWithinTheTimeOut) {
  // Headers for ever, a body of 2 GB, a reply trickled out a byte a second: one each per
  // connection, each given up within the client's time-out (3 s here).
  Peer hostile("hostile_rtsp_camera.py", {"--address", kIP, "--port", "322", "--code", kCode, "--variant", "endless",
                                          "--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem"});
  ASSERT_TRUE(hostile.Ready()) << hostile.Output();
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    BambuCamera cam(fastOptions());
    auto t0 = std::chrono::steady_clock::now();
    auto kf = cam.VideoKeyframe(url(kIP), kCode);
    ASSERT_FALSE(kf);
    EXPECT_EQ(kf.error().Message, "kamera açılamadı (LAN Mode Liveview açık mı?)");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(hostile.WaitFor("closed", 5s, way + 1)) << hostile.Output();
  }
}
