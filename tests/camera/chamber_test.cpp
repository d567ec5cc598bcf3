// The Bambu Lab chamber camera (TLS on port 6000) against a real TLS server in tools/: the login
// packet, pictures as sent, the largest picture, every error text, and the connection closing
// as soon as the stream ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "camera/bambu_camera.h"
#include "camera/chamber_opener.h"
#include "camera_peers.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIP = "127.0.0.81";
constexpr const char* kSilentIP = "127.0.0.82";                            // a listener that never speaks TLS
constexpr const char* kCode = "0123456789abcdefghij0123456789ABCDEFGHIJ";  // 40 bytes

BambuCameraOptions fastOptions() {
  BambuCameraOptions o;
  o.Grabber.Wait = 4s;
  o.Grabber.Poll = 20ms;
  o.Grabber.IdleCheck = 50ms;
  o.Chamber.ConnectTimeout = 1s;
  o.Chamber.LoginTimeout = 1s;
  o.Chamber.ReadTimeout = 1s;
  return o;
}

class ChamberTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeCertificate(dir_)); }
  std::unique_ptr<Peer> start(const std::string& variant, const std::string& code = kCode,
                              std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--address", kIP,  "--cert",    dir_ / "cert.pem", "--key",       dir_ / "key.pem",
                                  "--code",    code, "--variant", variant,           "--save-jpeg", dir_ / "sent.jpg",
                                  "--fps",     "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Peer>("chamber_camera.py", args);
    EXPECT_TRUE(p->Ready()) << p->Output();
    return p;
  }
  TempDir dir_;
};

}  // namespace

TEST(ChamberLoginPacket, Layout) {
  struct Case {
    std::string Code;
    std::string WantCodeField;
  };
  const Case cases[] = {
      {"12345678", std::string("12345678") + std::string(24, '\0')},
      {kCode, std::string(kCode, 32)},  // only the first 32 bytes
      {"", std::string(32, '\0')},
  };
  for (const auto& c : cases) {
    std::string p = chamberLoginPacket(c.Code);
    ASSERT_EQ(p.size(), 80u);
    EXPECT_EQ(p.substr(0, 8), std::string("\x40\0\0\0\0\x30\0\0", 8));
    EXPECT_EQ(p.substr(8, 8), std::string(8, '\0'));
    EXPECT_EQ(p.substr(16, 32), std::string("bblp") + std::string(28, '\0'));
    EXPECT_EQ(p.substr(48, 32), c.WantCodeField) << c.Code;
  }
}

// The reader is given the stream in pieces of every size: the pictures come out whole and in
// order, and a header announcing 0 bytes or more than 4 MiB ends it.
TEST(ChamberFrameReader, PiecesOfAnySize) {
  auto header = [](uint32_t len) {
    std::string h(kChamberHeaderSize, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(len >> (8 * i) & 0xff);
    h[4] = '\x7f';  // the rest of the header is not ours to read
    return h;
  };
  const std::string a = "\xff\xd8 first \xff\xd9", b(70000, 'b');
  const std::string stream = header(a.size()) + a + header(b.size()) + b;
  for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, stream.size()}) {
    ChamberFrameReader r;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size();) {
      std::span<char> space = r.Space();
      size_t n = std::min({piece, space.size(), stream.size() - at});
      std::copy_n(stream.data() + at, n, space.data());
      at += n;
      if (r.Commit(n) == ChamberFrameReader::Step::kPicture) got.push_back(r.Take());
    }
    EXPECT_EQ(got, (std::vector<std::string>{a, b})) << piece;
  }
  for (uint32_t bad : {uint32_t{0}, uint32_t{kChamberMaxFrame + 1}, uint32_t{0xffffffff}}) {
    ChamberFrameReader r;
    std::string h = header(bad);
    std::copy(h.begin(), h.end(), r.Space().data());
    EXPECT_EQ(r.Commit(h.size()), ChamberFrameReader::Step::kBad) << bad;
    EXPECT_TRUE(r.Space().empty());
  }
}

TEST_F(ChamberTest, PicturesComeAsSentAfterTheLogin) {
  auto peer = start("frames");
  BambuCamera cam(fastOptions());
  auto pic = cam.Snapshot(kIP, kCode);
  ASSERT_TRUE(pic) << pic.error().Message << "\n" << peer->Output();
  EXPECT_EQ(*pic, readFile(dir_ / "sent.jpg"));
  EXPECT_EQ(peer->Count("login ok"), 1);  // the 40-byte code went in as its first 32 bytes
  // The second request is served from the same connection.
  EXPECT_TRUE(cam.Snapshot(kIP, kCode));
  EXPECT_EQ(peer->Count("login ok"), 1);
}

TEST_F(ChamberTest, PictureOfExactlyFourMebibytesIsAccepted) {
  auto peer = start("max");
  BambuCamera cam(fastOptions());
  auto pic = cam.Snapshot(kIP, kCode);
  ASSERT_TRUE(pic) << pic.error().Message;
  EXPECT_EQ(pic->size(), kChamberMaxFrame);
  EXPECT_EQ(pic->substr(0, 2), "\xff\xd8");
}

TEST_F(ChamberTest, ErrorTexts) {
  struct Case {
    const char* Name;
    std::string Variant;  // "" for no camera at all
    std::string PeerCode;
    std::string Want;
  };
  const Case cases[] = {
      {"frame header announcing 0 bytes", "zero", kCode, "geçersiz kamera karesi"},
      {"frame header announcing 4 MiB + 1", "oversize", kCode, "geçersiz kamera karesi"},
      {"login accepted, then silence", "silent", kCode, "yazıcının kamerası yanıt vermiyor"},
      {"wrong access code: the camera hangs up", "frames", "87654321", "yazıcının kamerası yanıt vermiyor"},
      {"nothing listening on the port", "", kCode, "bu yazıcının kamerası Hub üzerinden henüz desteklenmiyor"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Peer> peer;
    if (!c.Variant.empty()) peer = start(c.Variant, c.PeerCode);
    BambuCamera cam(fastOptions());
    auto pic = cam.Snapshot(kIP, kCode);
    ASSERT_FALSE(pic) << c.Name;
    EXPECT_EQ(pic.error().Message, c.Want) << c.Name;
  }
}

TEST_F(ChamberTest, TheReadDeadlineHoldsForAWholeFrame) {
  // Each header comes 1.4 s late and its picture 1.4 s after it: every read is within the 2 s
  // limit, the frame is not.
  auto peer = start("trickle", kCode, {"--delay", "1.4"});
  auto opt = fastOptions();
  opt.Grabber.Wait = 8s;
  opt.Chamber.ReadTimeout = 2s;
  BambuCamera cam(opt);
  auto pic = cam.Snapshot(kIP, kCode);
  ASSERT_FALSE(pic) << "a picture came\n" << peer->Output();
  EXPECT_EQ(pic.error().Message, "yazıcının kamerası yanıt vermiyor");
  EXPECT_EQ(peer->Count("picture sent"), 0) << peer->Output();
}

TEST_F(ChamberTest, PortThatNeverAnswersTLSIsNotSupported) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6000);
  ::inet_pton(AF_INET, kSilentIP, &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto opt = fastOptions();
  opt.Grabber.Wait = 15s;
  BambuCamera cam(opt);
  auto started = std::chrono::steady_clock::now();
  auto pic = cam.Snapshot(kSilentIP, kCode);
  ::close(fd);
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().Message, "bu yazıcının kamerası Hub üzerinden henüz desteklenmiyor");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // the 1 s connect limit, not the 15 s wait
}

TEST_F(ChamberTest, NoPictureWithinTheWaitHasItsOwnText) {
  auto peer = start("silent");
  auto opt = fastOptions();
  opt.Grabber.Wait = 1s;
  opt.Chamber.ReadTimeout = 15s;
  BambuCamera cam(opt);
  auto pic = cam.Snapshot(kIP, kCode);
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().Message, "yazıcının kamerasından görüntü gelmedi — yazıcıda kamera açık mı?");
}

TEST_F(ChamberTest, ConnectionClosesAtOnceWhenStoppedAndWhenNobodyAsks) {
  auto peer = start("frames");
  int fdsAfterFirst = 0;
  {
    BambuCamera cam(fastOptions());
    ASSERT_TRUE(cam.Snapshot(kIP, kCode));
    auto stopped = std::chrono::steady_clock::now();
    cam.Stop();
    ASSERT_TRUE(peer->WaitFor("closed", 5s));
    // Far sooner than the 15 s after which an unwanted stream would close by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  }
  // The first stream set up what lives on (the io threads); the next must add nothing to it.
  fdsAfterFirst = openDescriptors();
  auto opt = fastOptions();
  opt.Grabber.IdleClose = 300ms;
  BambuCamera cam(opt);
  ASSERT_TRUE(cam.Snapshot(kIP, kCode));
  EXPECT_TRUE(peer->WaitFor("closed", 10s, 2));
  EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= fdsAfterFirst; }, 10s))
      << openDescriptors() << " descriptors, " << fdsAfterFirst << " after the first stream\n"
      << describeDescriptors();
}
