// The pieces of the hub's RTSP client that read what a camera sends: addresses and controls,
// the connection's byte stream (replies, requests, interleaved frames) with its limits, the
// session description, and the answers to Basic and Digest challenges.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "camera/h264.h"
#include "camera/rtsp_auth.h"
#include "camera/rtsp_reader.h"
#include "camera/rtsp_url.h"
#include "camera/sdp_reader.h"

using namespace tavlo;

namespace {

// What GStreamer's RTSP server (1.22) answered to DESCRIBE, as tools/rtsp_camera.py serves it.
const std::string kGstSdp =
    "v=0\r\no=- 12476376150719439917 1 IN IP4 127.0.0.95\r\ns=Session streamed with GStreamer\r\ni=rtsp-server\r\n"
    "t=0 0\r\na=tool:GStreamer\r\na=type:broadcast\r\na=control:*\r\na=range:npt=now-\r\nm=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\na=framerate:15\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LADIyNQKD5APCIRqA=,aM48gA==;profile-level-id=42c00c;"
    "level-asymmetry-allowed=1\r\na=control:stream=0\r\na=ts-refclk:local\r\na=mediaclk:sender\r\n"
    "a=ssrc:1357413759 cname:user2110026264@host-69c9ff93\r\n";

std::string md5(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

std::string interleaved(int channel, const std::string& data) {
  std::string f = "$";
  f += static_cast<char>(channel);
  f += static_cast<char>(data.size() >> 8);
  f += static_cast<char>(data.size() & 0xff);
  return f + data;
}

// Everything the reader makes of `bytes` given `piece` bytes at a time: "reply 200", "request X",
// "frame C N", "bad <why>".
std::vector<std::string> readAll(const std::string& bytes, size_t piece) {
  RtspReader r;
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    r.Feed(std::string_view(bytes).substr(at, piece));
    for (;;) {
      auto k = r.Next();
      if (k == RtspReader::Kind::kMore) break;
      if (k == RtspReader::Kind::kBad) {
        out.push_back("bad " + r.Why());
        return out;
      }
      if (k == RtspReader::Kind::kFrame) {
        out.push_back("frame " + std::to_string(r.Channel()) + " " + std::to_string(r.Frame().size()));
      } else if (r.Message().Status) {
        out.push_back("reply " + std::to_string(r.Message().Status) + " " + r.Message().Body);
      } else {
        out.push_back("request " + r.Message().Method);
      }
    }
  }
  return out;
}

}  // namespace

TEST(RtspUrl, AddressesAsCamerasReportThem) {
  struct Case {
    const char* Text;
    const char* Want;  // Text() of the parse, "" for none
  };
  const Case cases[] = {
      {"rtsps://192.168.50.227:322/streaming/live/1", "rtsps://192.168.50.227:322/streaming/live/1"},
      {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5:554/live"},
      {"RTSPS://cam.local", "rtsps://cam.local:322/"},
      {"rtsps://bblp:secret@192.168.1.2:322/x", "rtsps://192.168.1.2:322/x"},  // never sent on
      {"rtsp://[fe80::1]:8554/a?b=c", "rtsp://[fe80::1]:8554/a?b=c"},
      {"rtsp://host?x", "rtsp://host:554/?x"},
      {"rtspx://10.0.0.5/live", ""},
      {"http://10.0.0.5/live", ""},
      {"rtsps:///streaming/live/1", ""},
      {"rtsps://10.0.0.5:0/", ""},
      {"rtsps://10.0.0.5:65536/", ""},
      {"rtsps://10.0.0.5:/", ""},
      {"rtsps://10.0.0.5:32a/", ""},
      {"rtsps://10.0.0.5/a b", ""},
      {"rtsps://10.0.0.5/a\r\nX-Injected: 1", ""},
      {"rtsps://[fe80::1/", ""},
      {"rtsps://ho$t/", ""},
  };
  for (const auto& c : cases) {
    auto u = parseRtspUrl(c.Text);
    EXPECT_EQ(u ? u->Text() : "", c.Want) << c.Text;
  }
  EXPECT_FALSE(parseRtspUrl("rtsp://h/" + std::string(kMaxRtspUrl, 'a')));
}

TEST(RtspUrl, ControlsResolveBelowTheBaseAndNeverToAnotherCamera) {
  auto base = *parseRtspUrl("rtsps://192.168.1.2:322/streaming/live/1/");
  auto noSlash = *parseRtspUrl("rtsps://192.168.1.2:322/streaming/live/1");
  struct Case {
    const RtspUrl* Base;
    const char* Control;
    const char* Want;
  };
  const Case cases[] = {
      {&base, "stream=0", "rtsps://192.168.1.2:322/streaming/live/1/stream=0"},
      {&noSlash, "stream=0", "rtsps://192.168.1.2:322/streaming/live/1/stream=0"},
      {&base, "*", "rtsps://192.168.1.2:322/streaming/live/1/"},
      {&base, "", "rtsps://192.168.1.2:322/streaming/live/1/"},
      {&base, "/other/track1", "rtsps://192.168.1.2:322/other/track1"},
      {&base, "rtsps://192.168.1.2:322/streaming/live/1/trackID=1", "rtsps://192.168.1.2:322/streaming/live/1/trackID=1"},
      {&base, "rtsps://192.168.1.99:322/steal", ""},  // another server: the access code stays home
      {&base, "rtsp://192.168.1.2:322/plain", ""},    // the same host without TLS
      {&base, "rtsps://192.168.1.2:8554/x", ""},
      {&base, "http://192.168.1.2/x", ""},
      {&base, "a b", ""},
  };
  for (const auto& c : cases) {
    auto u = resolveControl(*c.Base, c.Control);
    EXPECT_EQ(u ? u->Text() : "", c.Want) << c.Control;
  }
}

TEST(RtspReader, RepliesAndFramesInAnyPiecesAndOrder) {
  const std::string stream = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nhello" + interleaved(0, "abc") +
                             "\r\n" + interleaved(1, std::string(70000 % 65536, 'x')) +
                             "GET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 9\r\n\r\n" + interleaved(0, "") +
                             "RTSP/1.0 401 Unauthorized\nCSeq: 4\nWWW-Authenticate: Digest realm=\"r\",\n nonce=\"n\"\n\n";
  const std::vector<std::string> want{"reply 200 hello", "frame 0 3",   "frame 1 4464",
                                      "request GET_PARAMETER", "frame 0 0", "reply 401 "};
  for (size_t piece : {1u, 2u, 7u, 100u, 100000u}) EXPECT_EQ(readAll(stream, piece), want) << piece;

  RtspReader r;
  r.Feed("RTSP/1.0 401 Unauthorized\r\nCSeq: 4\r\nWWW-Authenticate: Basic realm=\"c\"\r\nwww-authenticate: Digest "
         "realm=\"c\",\r\n\tnonce=\"n\"\r\n\r\n");
  ASSERT_EQ(r.Next(), RtspReader::Kind::kMessage);
  EXPECT_EQ(r.Message().Header("cseq").value_or(""), "4");
  EXPECT_EQ(r.Message().AllHeaders("WWW-Authenticate"),
            (std::vector<std::string_view>{"Basic realm=\"c\"", "Digest realm=\"c\", nonce=\"n\""}));
}

TEST(RtspReader, WhatIsNoMessageOrBreaksALimitMakesItBadForGood) {
  const std::string longLine = "RTSP/1.0 200 OK\r\nX: " + std::string(RtspReader::kMaxLine, 'a') + "\r\n\r\n";
  std::string manyHeaders = "RTSP/1.0 200 OK\r\n";
  for (size_t i = 0; i <= RtspReader::kMaxHeaders; ++i) manyHeaders += "X" + std::to_string(i) + ": 1\r\n";
  std::string longHead = "RTSP/1.0 200 OK\r\n";
  while (longHead.size() <= RtspReader::kMaxHead) longHead += "X-Filler: " + std::string(200, 'a') + "\r\n";
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Want;
  };
  const Case cases[] = {
      {"a byte that begins nothing", "\x80garbage", "bad unexpected byte"},
      {"lower case", "rtsp/1.0 200 OK\r\n\r\n", "bad unexpected byte"},
      {"bad status line", "RTSP/1.0 2000 OK\r\n\r\n", "bad bad status line"},
      {"status out of range", "RTSP/1.0 099 Hm\r\n\r\n", "bad bad status line"},
      {"bad request line", "HELLO\r\n\r\n", "bad bad request line"},
      {"header without colon", "RTSP/1.0 200 OK\r\nCSeq 1\r\n\r\n", "bad bad header"},
      {"control character", std::string("RTSP/1.0 200 OK\r\nX: a") + std::string(1, '\0') + "b\r\n\r\n",
       "bad control character"},
      {"Content-Length no number", "RTSP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\n", "bad bad Content-Length"},
      {"Content-Length negative", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", "bad bad Content-Length"},
      {"two different lengths", "RTSP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "bad bad Content-Length"},
      {"body of 2 GB", "RTSP/1.0 200 OK\r\nContent-Length: 2000000000\r\n\r\n", "bad body too long"},
      {"a line too long", longLine, "bad line too long"},
      {"a line without end", "RTSP/1.0 200 OK\r\nX: " + std::string(RtspReader::kMaxLine + 10, 'a'),
       "bad line too long"},
      {"too many headers", manyHeaders + "\r\n", "bad too many headers"},
      {"a head without end", longHead, "bad head too long"},
      {"a frame, then no frame", interleaved(0, "x") + "\x01\x02", "bad unexpected byte"},
  };
  for (const auto& c : cases) {
    auto got = readAll(c.Bytes, 1000);
    ASSERT_FALSE(got.empty()) << c.Name;
    EXPECT_EQ(got.back(), c.Want) << c.Name;
  }
}

TEST(SdpReader, TheFirstH264MediaWithItsParameterSetsAndControls) {
  auto h = findH264(kGstSdp);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->PayloadType, 96);
  EXPECT_EQ(h->Control, "stream=0");
  EXPECT_EQ(h->SessionControl, "*");
  ASSERT_EQ(h->ParameterSets.size(), 2u);
  EXPECT_EQ(nalType(h->ParameterSets[0]), kNalSPS);
  EXPECT_EQ(nalType(h->ParameterSets[1]), kNalPPS);

  struct Case {
    const char* Name;
    std::string Sdp;
    int Want;  // payload type, -1 for none
  };
  const Case cases[] = {
      {"JPEG only", "v=0\r\nm=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n", -1},
      {"H.264 not listed in m=", "v=0\r\nm=video 0 RTP/AVP 97\r\na=rtpmap:96 H264/90000\r\n", -1},
      {"rtpmap before any m=", "v=0\r\na=rtpmap:96 H264/90000\r\nm=video 0 RTP/AVP 96\r\n", -1},
      {"audio first, then H.264, LF only",
       "v=0\nm=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000\nm=video 0 RTP/AVP 98 99\na=rtpmap:99 h264/90000\n", 99},
      {"payload type out of range", "v=0\r\nm=video 0 RTP/AVP 300\r\na=rtpmap:300 H264/90000\r\n", -1},
      {"empty", "", -1},
  };
  for (const auto& c : cases) {
    auto got = findH264(c.Sdp);
    EXPECT_EQ(got ? got->PayloadType : -1, c.Want) << c.Name;
  }
  // Sets that do not decode are left out; the others stay.
  auto bad = findH264("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 sprop-parameter-sets=!!!,aM48gA==\r\n");
  ASSERT_TRUE(bad);
  ASSERT_EQ(bad->ParameterSets.size(), 1u);
  EXPECT_EQ(nalType(bad->ParameterSets[0]), kNalPPS);
}

TEST(RtspAuth, BasicAndDigestAnswersAndWhenToGiveUp) {
  const std::string uri = "rtsps://192.168.1.2:322/streaming/live/1";
  {
    RtspAuth a("bblp", "12345678");
    EXPECT_FALSE(a.Header("DESCRIBE", uri)) << "nothing is sent before the camera asks";
    const std::vector<std::string_view> basic{"Basic realm=\"camera\""};
    ASSERT_TRUE(a.Challenge(basic));
    EXPECT_EQ(a.Header("DESCRIBE", uri).value_or(""), "Basic YmJscDoxMjM0NTY3OA==");
    EXPECT_FALSE(a.Challenge(basic)) << "refused again: the access code is wrong";
  }
  {
    // Digest preferred over Basic; qop=auth with nc counting up.
    RtspAuth a("bblp", "12345678");
    const std::vector<std::string_view> both{"Basic realm=\"c\"",
                                             "Digest realm=\"GStreamer RTSP Server\", nonce=\"abc123\", "
                                             "qop=\"auth,auth-int\", opaque=\"op\""};
    ASSERT_TRUE(a.Challenge(both));
    for (const char* nc : {"00000001", "00000002"}) {
      auto h = a.Header("SETUP", uri);
      ASSERT_TRUE(h);
      ASSERT_TRUE(h->starts_with("Digest ")) << *h;
      auto cnonce = RtspAuth::Param(*h, "cnonce");
      ASSERT_TRUE(cnonce);
      EXPECT_EQ(RtspAuth::Param(*h, "nc").value_or(""), nc);
      EXPECT_EQ(RtspAuth::Param(*h, "opaque").value_or(""), "op");
      EXPECT_EQ(RtspAuth::Param(*h, "uri").value_or(""), uri);
      const std::string ha1 = md5("bblp:GStreamer RTSP Server:12345678");
      const std::string ha2 = md5("SETUP:" + uri);
      EXPECT_EQ(RtspAuth::Param(*h, "response").value_or(""),
                md5(ha1 + ":abc123:" + nc + ":" + *cnonce + ":auth:" + ha2));
      EXPECT_EQ(h->find("12345678"), std::string::npos) << "Digest never sends the access code";
    }
    // Without qop (RFC 2069), as GStreamer's server asks.
    RtspAuth old("bblp", "12345678");
    const std::vector<std::string_view> plain{"Digest realm=\"r\", nonce=\"n1\""};
    ASSERT_TRUE(old.Challenge(plain));
    EXPECT_EQ(RtspAuth::Param(*old.Header("PLAY", uri), "response").value_or(""),
              md5(md5("bblp:r:12345678") + ":n1:" + md5("PLAY:" + uri)));
    EXPECT_FALSE(old.Challenge(plain)) << "the same challenge again: wrong code";
    const std::vector<std::string_view> stale{"Digest realm=\"r\", nonce=\"n2\", stale=TRUE"};
    EXPECT_TRUE(old.Challenge(stale)) << "a stale nonce is answered again";
  }
  struct Case {
    const char* Name;
    const char* Challenge;
  };
  const Case refused[] = {
      {"unknown scheme", "Negotiate abc"},
      {"unknown algorithm", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"},
      {"no nonce", "Digest realm=\"r\""},
      {"unclosed quote", "Digest realm=\"r, nonce=\"n"},
      {"a line break in the realm", "Digest realm=\"r\r\nX: y\", nonce=\"n\""},
  };
  for (const auto& c : refused) {
    RtspAuth a("bblp", "12345678");
    const std::vector<std::string_view> h{c.Challenge};
    EXPECT_FALSE(a.Challenge(h)) << c.Name;
  }
}
