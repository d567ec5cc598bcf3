// Camera stills fitted for relay frames and image documents, and what a relay frame carries for
// each kind of camera answer.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "base/runtime.h"
#include "remote/jpeg_fit.h"
#include "remote/remote_commands.h"
#include "support/remote_peers.h"

namespace tavlo {
namespace {

using test::StillMonitor;
using test::StubMonitor;

// The frame a relay stream would send for this monitor's camera.
Record frameOf(std::shared_ptr<Monitor> m) {
  Record f{{"t", "frame"}};
  asio::co_spawn(asio::make_strand(Runtime::Instance().Io()), cameraFrame(std::move(m), f), asio::use_future).get();
  return f;
}

// A camera-like still: noise (which compresses badly, like a real sensor's) at `quality`.
std::string noiseJPEG(int w, int h, int quality, unsigned seed = 7) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  for (auto& p : px) p = static_cast<unsigned char>(rng());
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0), 0);
  std::string r(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return r;
}

// A still of about `bytes` (never more), padded after its end marker to exactly `bytes`.
std::string stillOfSize(size_t bytes) {
  int side = 64;
  std::string j = noiseJPEG(side, side, 90);
  while (j.size() * 2 < bytes) {
    side *= 2;
    j = noiseJPEG(side, side, 90);
  }
  for (int q = 90; q > 5 && j.size() > bytes; q -= 5) j = noiseJPEG(side, side, q);
  EXPECT_LE(j.size(), bytes);
  j.resize(bytes, '\0');
  return j;
}

std::pair<int, int> dimensions(const std::string& jpeg) {
  tjhandle t = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &cs);
  tjDestroy(t);
  return rc == 0 ? std::make_pair(w, h) : std::make_pair(0, 0);
}

TEST(FitJPEG, DocumentImagesKeptUpTo600KiBAndReencodedAtFullSizeAbove) {
  std::string small = stillOfSize(500000);
  auto kept = fitJPEG(small);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, small);

  std::string big = stillOfSize(700000);
  auto fitted = fitJPEG(big);
  ASSERT_TRUE(fitted) << fitted.error().Message;
  EXPECT_NE(*fitted, big);
  EXPECT_LE(fitted->size(), kDocImageLimit);
  EXPECT_EQ(dimensions(*fitted), dimensions(big));
}

TEST(ShrinkJPEG, RelayFramesStepDownInQualityAtFullSize) {
  std::string big = noiseJPEG(1024, 768, 95);
  ASSERT_GT(big.size(), kRelayFrameLimit);
  auto r = shrinkJPEG(big, kRelayFrameLimit);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_LE(r->size(), kRelayFrameLimit);
  EXPECT_EQ(dimensions(*r), std::make_pair(1024, 768));
  std::string fits = noiseJPEG(64, 64, 80);
  EXPECT_EQ(*shrinkJPEG(fits, kRelayFrameLimit), fits);
}

TEST(ShrinkJPEG, HostileAndHopelessImagesGiveTheirErrors) {
  std::string good = noiseJPEG(2048, 2048, 95);
  std::string hugeHeader = good;
  // Claim 65500 x 65500 pixels in the frame header.
  size_t sof = hugeHeader.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  hugeHeader[sof + 5] = hugeHeader[sof + 7] = static_cast<char>(0xFF);
  hugeHeader[sof + 6] = hugeHeader[sof + 8] = static_cast<char>(0xDC);
  // A real image, flat grey, of 8192 x 6144 (50 megapixels, 150 MB decoded): refused before
  // anything is allocated for it.
  std::string vast;
  {
    std::vector<unsigned char> grey(size_t(8192) * 6144, 128);
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(t, grey.data(), 8192, 0, 6144, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 50, 0), 0);
    vast.assign(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(t);
  }
  std::string corrupt = good;
  for (size_t i = good.size() / 3; i < good.size() - 2; i += 97) corrupt[i] = static_cast<char>(0xFF);

  struct Case {
    const char* Name;
    std::string Jpeg;
    size_t Limit;
    std::string Want;
  } cases[] = {
      {"garbage", std::string(500000, 'x'), 1000, kFrameUnreadable},
      {"cut after the header", good.substr(0, good.size() / 2), 1000, kFrameUnreadable},
      {"corrupt scan data", corrupt, 1000, kFrameUnreadable},
      {"dimensions beyond any camera", hugeHeader, 1000, kFrameUnreadable},
      {"more pixels than any camera", vast, 1000, kFrameUnreadable},
      {"nothing at quality 25 fits", good, 20000, kFrameTooLarge},
  };
  for (const auto& c : cases) {
    auto r = shrinkJPEG(c.Jpeg, c.Limit);
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message, c.Want) << c.Name;
  }
  auto doc = fitJPEG(std::string(700000, '\xFF'));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message, kFrameUnreadable);
}

TEST(CameraFrame, ChoosesVideoStillOrErrorAsTheCameraAnswers) {
  std::string still = noiseJPEG(320, 240, 80);
  std::string keyframe(1000, '\x01');
  struct Case {
    const char* Name;
    bool Prefer;
    std::string SnapErr;
    std::string Key;
    std::string KeyErr;
    const char* Want;  // "h264", "jpeg" or "error"
    std::string Error;
  } cases[] = {
      {"still preferred", false, "", keyframe, "", "jpeg", ""},
      {"video preferred", true, "", keyframe, "", "h264", ""},
      {"video preferred, keyframe of 400000 bytes", true, "", std::string(400000, '\x01'), "", "error", kFrameTooLarge},
      {"video preferred, no keyframe: no still tried", true, "", "", "no keyframe yet", "error", "no keyframe yet"},
      {"snapshot fails, video works", false, "snapshot timeout", keyframe, "", "h264", ""},
      {"both fail: the snapshot's error", false, "snapshot timeout", "", "no keyframe yet", "error",
       "snapshot timeout"},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<StubMonitor>("p1");
    m->Prefer = c.Prefer;
    m->Jpeg = still;
    m->SnapshotError = c.SnapErr;
    m->Keyframe = c.Key;
    m->KeyframeError = c.KeyErr;
    Record f = frameOf(m);
    EXPECT_EQ(f.size(), 2u) << c.Name << f.dump().substr(0, 200);
    ASSERT_TRUE(f.contains(c.Want)) << c.Name;
    Record want = std::string(c.Want) == "error"  ? Record(c.Error)
                  : std::string(c.Want) == "h264" ? Record(base64(c.Key))
                                                  : Record(base64(still));
    EXPECT_EQ(f[c.Want], want) << c.Name;
    EXPECT_EQ(m->Snapshots, c.Prefer ? 0 : 1) << c.Name;
  }
  // A camera without video: the still, or the still's error.
  Record ok = frameOf(std::make_shared<StillMonitor>(still));
  Record bad = frameOf(std::make_shared<StillMonitor>("", "kamera yok"));
  EXPECT_EQ(ok["jpeg"], base64(still));
  EXPECT_EQ(bad["error"], "kamera yok");
}

TEST(Base64, StandardPadded) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64(std::string("\xFB\xFF", 2)), "+/8=");
}

}  // namespace
}  // namespace tavlo
