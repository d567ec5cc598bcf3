// The Creality camera against tools/creality_camera.py: the still image over HTTP and live video
// over WebRTC from a real webrtcbin sender that makes a keyframe only when asked for one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <set>
#include <string>

#include "camera/creality_camera.h"
#include "camera/video_module_loader.h"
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
  std::unique_ptr<Peer> start(const std::string& snapshot, const std::string& answer,
                              std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--address", kIP,    "--snapshot",  snapshot,
                                  "--answer",  answer, "--save-jpeg", dir_ / "sent.jpg"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Peer>("creality_camera.py", args);
    EXPECT_TRUE(p->Ready()) << p->Output();
    return p;
  }
  TempDir dir_;
};

}  // namespace

TEST_F(CrealityCameraTest, StillImage) {
  auto peer = start("jpeg", "none");
  CrealityCamera cam(fastOptions());
  auto pic = cam.Snapshot(kIP);
  ASSERT_TRUE(pic) << pic.error().Message;
  EXPECT_EQ(*pic, readFile(dir_ / "sent.jpg"));
}

TEST_F(CrealityCameraTest, StillImageErrorTexts) {
  struct Case {
    std::string Variant;  // "none": nothing listens
    std::string Want;
  };
  const Case cases[] = {
      {"html", "kamera görüntüsü alınamadı"},
      {"cut", "kamera görüntüsü alınamadı"},
      {"404", "kamera yanıtı 404"},
      {"none", "kameraya ulaşılamadı"},
  };
  for (const auto& c : cases) {
    auto peer = start(c.Variant, "none");
    CrealityCamera cam(fastOptions());
    auto pic = cam.Snapshot(kIP);
    ASSERT_FALSE(pic) << c.Variant;
    EXPECT_EQ(pic.error().Message, c.Want) << c.Variant;
  }
}

TEST_F(CrealityCameraTest, VideoKeyframeDecodesAndVideoIsPreferredFromThenOn) {
  for (std::string answer : {"base64", "plain"}) {
    auto peer = start("none", answer);
    CrealityCamera cam(fastOptions());
    EXPECT_FALSE(cam.PreferVideo());
    auto kf = cam.VideoKeyframe(kIP);
    ASSERT_TRUE(kf) << answer << ": " << kf.error().Message << "\n" << peer->Output();
    auto pic = decodeKeyframe(*kf);
    ASSERT_TRUE(pic) << answer;
    EXPECT_EQ(pic->Width, 320);
    EXPECT_EQ(pic->Height, 240);
    EXPECT_TRUE(cam.PreferVideo());
    // An indication goes out as soon as the track arrives (the encoder's very first picture is
    // a keyframe anyway, so it may come before it).
    EXPECT_TRUE(peer->WaitFor("keyframe requested", 2s)) << peer->Output();
    EXPECT_EQ(peer->Count("wrong content type"), 0) << peer->Output();
    EXPECT_EQ(peer->Count("bad offer"), 0) << peer->Output();
    cam.Stop();
    EXPECT_TRUE(cam.PreferVideo());  // for the rest of the camera's life
  }
}

TEST_F(CrealityCameraTest, CameraThatMatchesCodecsOnTheirParametersAcceptsTheOffer) {
  // A stack that reads an H.264 without format parameters as packetization mode 0, Baseline
  // level 1, and refuses it.
  auto peer = start("none", "base64", {"--strict"});
  CrealityCamera cam(fastOptions());
  auto kf = cam.VideoKeyframe(kIP);
  ASSERT_TRUE(kf) << kf.error().Message << "\n" << peer->Output();
  EXPECT_TRUE(decodeKeyframe(*kf));
  EXPECT_EQ(peer->Count("offer refused"), 0) << peer->Output();
}

TEST_F(CrealityCameraTest, ConnectionThatTakesAWhileToSetUpIsNoLostOne) {
  // The camera's video starts 6.5 s after its answer: within the 10 s any camera has.
  auto peer = start("none", "base64", {"--media-delay", "6.5"});
  auto opt = fastOptions();
  opt.WebRtc = WebRtcOptions{};
  CrealityCamera cam(opt);
  Result<std::string> kf = fail("");
  std::vector<std::string> errors;
  ASSERT_TRUE(waitUntil(
      [&] {
        kf = cam.VideoKeyframe(kIP);
        if (!kf) errors.push_back(kf.error().Message);
        return kf.has_value();
      },
      30s))
      << (errors.empty() ? "" : errors.back()) << "\n"
      << peer->Output();
  for (const auto& e : errors) EXPECT_EQ(e, "kamera görüntüsü bekleniyor");
  EXPECT_EQ(peer->Count("offer "), 1) << peer->Output();
}

TEST_F(CrealityCameraTest, IndicationEveryTwoSecondsWhileTheStreamIsHeld) {
  auto peer = start("none", "base64");
  CrealityCamera cam(fastOptions());
  ASSERT_TRUE(cam.VideoKeyframe(kIP));
  const int first = peer->Count("keyframe requested");
  auto until = std::chrono::steady_clock::now() + 4500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(cam.VideoKeyframe(kIP));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GE(peer->Count("keyframe requested") - first, 2);
  EXPECT_LE(peer->Count("keyframe requested") - first, 3);
  EXPECT_EQ(peer->Count("offer "), 1);  // one peer connection all along
}

TEST_F(CrealityCameraTest, SignallingErrorTexts) {
  struct Case {
    std::string Variant;
    std::string Want;
  };
  const Case cases[] = {
      {"silent", "kameraya ulaşılamadı"}, {"drop", "kameraya ulaşılamadı"},       {"none", "kameraya ulaşılamadı"},
      {"500", "kamera yanıtı 500"},       {"garbage", "kamera yanıtı okunamadı"},
  };
  for (const auto& c : cases) {
    auto peer = start("none", c.Variant);
    CrealityCamera cam(fastOptions());
    auto started = std::chrono::steady_clock::now();
    auto kf = cam.VideoKeyframe(kIP);
    ASSERT_FALSE(kf) << c.Variant;
    EXPECT_EQ(kf.error().Message, c.Want) << c.Variant;
    if (c.Variant == "silent") {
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
  peer->Signal(SIGUSR1);  // the sender stops sending, nothing is closed
  Result<std::string> kf;
  ASSERT_TRUE(waitUntil(
      [&] {
        kf = cam.VideoKeyframe(kIP);
        return !kf && kf.error().Message == "kamera bağlantısı koptu";
      },
      15s))
      << (kf ? "keyframe" : kf.error().Message);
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
    EXPECT_TRUE(waitUntil([&] { return videoPipelinesForTest() == 0; }, 5s));
    // Far sooner than the 15 s after which an unwanted stream would close by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    if (round == 0) {
      fdsAfterFirst = openDescriptors();
      first = describeDescriptors();
      continue;
    }
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= fdsAfterFirst; }, 3s)) << "after the first stream\n"
                                                                                   << first << "now\n"
                                                                                   << describeDescriptors();
  }
}

TEST_F(CrealityCameraTest, HostileSenderNeverBringsTheStreamOrTheHubDown) {
  // GStreamer's own RTP session and jitter buffer sit on this path (webrtcbin): a sender that
  // changes its SSRC every few packets, fills packets with garbage or floods RTCP must cost at
  // most its own stream.
  struct Case {
    std::string Hostile;
    std::string Every;
  };
  for (const Case& c : {Case{"rtcp", "1"}, Case{"ssrc", "5"}, Case{"ssrc", "1"}, Case{"garbage", "3"}}) {
    SCOPED_TRACE(c.Hostile + " every " + c.Every);
    auto peer = start("none", "base64", {"--hostile", c.Hostile, "--every", c.Every, "--gop", "15"});
    auto opt = fastOptions();
    opt.Grabber.Fresh = 100ms;  // each request waits for a newer picture
    CrealityCamera cam(opt);
    std::set<std::string> errors;
    int pictures = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto kf = cam.VideoKeyframe(kIP);
      if (kf) {
        ++pictures;
        EXPECT_TRUE(decodeKeyframe(*kf)) << "a keyframe with pieces of other packets in it";
      } else {
        errors.insert(kf.error().Message);
      }
    }
    EXPECT_TRUE(peer->WaitFor("hostile packets", 5s)) << peer->Output();
    if (c.Hostile == "rtcp") {
      EXPECT_GE(peer->Count("hostile packets rtcp 1000"), 1) << "no flood: " << peer->Output();
    }
    for (const auto& e : errors) {
      EXPECT_TRUE(e == "kamera görüntüsü bekleniyor" || e == "kamera bağlantısı koptu") << e;
    }
    cam.Stop();
    EXPECT_TRUE(waitUntil([&] { return videoPipelinesForTest() == 0; }, 5s));
    RecordProperty(c.Hostile + c.Every, pictures);
  }
  // And a good camera after all that.
  auto peer = start("none", "base64");
  CrealityCamera cam(fastOptions());
  auto kf = cam.VideoKeyframe(kIP);
  ASSERT_TRUE(kf) << kf.error().Message;
  EXPECT_TRUE(decodeKeyframe(*kf));
}
