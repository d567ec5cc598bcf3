// The Creality camera against tools/creality_camera.py: the still image over HTTP and live video
// over WebRTC from a real webrtcbin sender that makes a keyframe only when asked for one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "camera/creality_camera.h"
#include "camera/gst_support.h"
#include "camera_peers.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIP = "127.0.0.90";

CrealityCameraOptions fastOptions() {
  CrealityCameraOptions o;
  o.Grabber.Poll = 20ms;
  o.Grabber.IdleCheck = 50ms;
  o.WebRtc.SignalTimeout = 2s;
  o.WebRtc.NoRtpTimeout = 1500ms;
  return o;
}

class CrealityCameraTest : public ::testing::Test {
 protected:
  std::unique_ptr<Peer> start(const std::string& snapshot, const std::string& answer) {
    auto p = std::make_unique<Peer>(
        "creality_camera.py", std::vector<std::string>{"--address", kIP, "--snapshot", snapshot, "--answer", answer,
                                                       "--save-jpeg", dir / "sent.jpg"});
    EXPECT_TRUE(p->ready()) << p->output();
    return p;
  }
  TempDir dir;
};

}  // namespace

TEST_F(CrealityCameraTest, StillImage) {
  auto peer = start("jpeg", "none");
  CrealityCamera cam(fastOptions());
  auto pic = cam.Snapshot(kIP);
  ASSERT_TRUE(pic) << pic.error().message;
  EXPECT_EQ(*pic, readFile(dir / "sent.jpg"));
}

TEST_F(CrealityCameraTest, StillImageErrorTexts) {
  struct Case {
    std::string variant;  // "none": nothing listens
    std::string want;
  };
  const Case cases[] = {
      {"html", "kamera görüntüsü alınamadı"},
      {"cut", "kamera görüntüsü alınamadı"},
      {"404", "kamera yanıtı 404"},
      {"none", "kameraya ulaşılamadı"},
  };
  for (const auto& c : cases) {
    auto peer = start(c.variant, "none");
    CrealityCamera cam(fastOptions());
    auto pic = cam.Snapshot(kIP);
    ASSERT_FALSE(pic) << c.variant;
    EXPECT_EQ(pic.error().message, c.want) << c.variant;
  }
}

TEST_F(CrealityCameraTest, VideoKeyframeDecodesAndVideoIsPreferredFromThenOn) {
  for (std::string answer : {"base64", "plain"}) {
    auto peer = start("none", answer);
    CrealityCamera cam(fastOptions());
    EXPECT_FALSE(cam.PreferVideo());
    auto kf = cam.VideoKeyframe(kIP);
    ASSERT_TRUE(kf) << answer << ": " << kf.error().message << "\n" << peer->output();
    auto pic = decodeKeyframe(*kf);
    ASSERT_TRUE(pic) << answer;
    EXPECT_EQ(pic->width, 320);
    EXPECT_EQ(pic->height, 240);
    EXPECT_TRUE(cam.PreferVideo());
    // An indication goes out as soon as the track arrives (the encoder's very first picture is
    // a keyframe anyway, so it may come before it).
    EXPECT_TRUE(peer->waitFor("keyframe requested", 2s)) << peer->output();
    EXPECT_EQ(peer->count("wrong content type"), 0) << peer->output();
    EXPECT_EQ(peer->count("bad offer"), 0) << peer->output();
    cam.Stop();
    EXPECT_TRUE(cam.PreferVideo());  // for the rest of the camera's life
  }
}

TEST_F(CrealityCameraTest, IndicationEveryTwoSecondsWhileTheStreamIsHeld) {
  auto peer = start("none", "base64");
  CrealityCamera cam(fastOptions());
  ASSERT_TRUE(cam.VideoKeyframe(kIP));
  const int first = peer->count("keyframe requested");
  auto until = std::chrono::steady_clock::now() + 4500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(cam.VideoKeyframe(kIP));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GE(peer->count("keyframe requested") - first, 2);
  EXPECT_LE(peer->count("keyframe requested") - first, 3);
  EXPECT_EQ(peer->count("offer "), 1);  // one peer connection all along
}

TEST_F(CrealityCameraTest, SignallingErrorTexts) {
  struct Case {
    std::string variant;
    std::string want;
  };
  const Case cases[] = {
      {"silent", "kameraya ulaşılamadı"},
      {"drop", "kameraya ulaşılamadı"},
      {"none", "kameraya ulaşılamadı"},
      {"500", "kamera yanıtı 500"},
      {"garbage", "kamera yanıtı okunamadı"},
  };
  for (const auto& c : cases) {
    auto peer = start("none", c.variant);
    CrealityCamera cam(fastOptions());
    auto started = std::chrono::steady_clock::now();
    auto kf = cam.VideoKeyframe(kIP);
    ASSERT_FALSE(kf) << c.variant;
    EXPECT_EQ(kf.error().message, c.want) << c.variant;
    if (c.variant == "silent") {
      // The request's own limit (2 s here), not the grabber's 8 s wait.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    EXPECT_FALSE(cam.PreferVideo());
  }
}

TEST_F(CrealityCameraTest, CameraThatVanishesEndsTheStreamAsALostConnection) {
  auto peer = start("none", "base64");
  auto opt = fastOptions();
  opt.Grabber.Fresh = 50ms;  // every request waits for a new keyframe
  CrealityCamera cam(opt);
  ASSERT_TRUE(cam.VideoKeyframe(kIP));
  peer->signal(SIGUSR1);  // the sender stops sending, nothing is closed
  Result<std::string> kf;
  ASSERT_TRUE(waitUntil(
      [&] {
        kf = cam.VideoKeyframe(kIP);
        return !kf && kf.error().message == "kamera bağlantısı koptu";
      },
      15s))
      << (kf ? "keyframe" : kf.error().message);
}

TEST_F(CrealityCameraTest, StopEndsTheStreamAndLeavesNothingBehind) {
  auto peer = start("none", "base64");
  // The first stream sets up what lives on (the io threads, GStreamer and its thread pools);
  // later ones must add nothing to it.
  int fdsAfterFirst = 0;
  std::string first;
  for (int round = 0; round < 3; ++round) {
    CrealityCamera cam(fastOptions());
    ASSERT_TRUE(cam.VideoKeyframe(kIP));
    auto stopped = std::chrono::steady_clock::now();
    cam.Stop();
    EXPECT_TRUE(waitUntil([&] { return livePipelinesForTest() == 0; }, 5s));
    // Far sooner than the 15 s after which an unwanted stream would close by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    if (round == 0) {
      fdsAfterFirst = openDescriptors();
      first = describeDescriptors();
      continue;
    }
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= fdsAfterFirst; }, 3s))
        << "after the first stream\n" << first << "now\n" << describeDescriptors();
  }
}
