// The WebSocket framing of the Creality session: the opening handshake's key and answer, frame
// headers as a server may or must not send them, and the masked frames the hub writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/creality/ws_frames.h"

using namespace tavlo;

// One key runs through the whole test: the accept value derived from it appears in the accepted
// answer and in the two answers that each lack a header, so those refusals can only come from the
// header left out.
TEST(CrealityFrames, HandshakeKeyAndAnswer) {
  // The example of RFC 6455, section 1.3.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(wsAcceptKey(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(wsBase64(std::string("the sample nonce")), key);
  // The whole request is compared as text, so header order, the port in Host and the closing blank
  // line are all fixed here.
  EXPECT_EQ(wsHandshakeRequest("192.0.2.7:9999", key),
            "GET / HTTP/1.1\r\nHost: 192.0.2.7:9999\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");

  // The lower-case header name, the capitals in "WebSocket" and the two-item Connection list must
  // all pass, so matching has to ignore case and look for upgrade among the list's items.
  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  EXPECT_EQ(wsHandshakeRefusal(ok, key), std::nullopt);
  struct Case {
    std::string Head, Why;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", "handshake refused (404 Not Found)"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "handshake answer is not HTTP"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "handshake answer without Upgrade: websocket"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "handshake answer without Connection: upgrade"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "x\r\n\r\n",
       "handshake answer with a wrong Sec-WebSocket-Accept"},
  };
  // No refusal becomes "accepted", which equals none of the expected reasons, so an answer let
  // through by mistake fails with readable text.
  for (const auto& c : cases) EXPECT_EQ(wsHandshakeRefusal(c.Head, key).value_or("accepted"), c.Why) << c.Head;
}

TEST(CrealityFrames, HeadersAsTheServerSendsThem) {
  struct Case {
    const char* Name;
    std::string Bytes;
    WsParse Want;
    // Rows that need more bytes stop at Want, as nothing further is checked for them. Refused rows
    // spell out the zeros only because initialization goes by position and Why comes last.
    bool Fin = false;
    uint8_t Opcode = 0;
    uint64_t Length = 0;
    size_t Header = 0;
    std::string Why;
  };
  // Bytes that contain a NUL need the explicit length, or the string would end there. In 82 7E 01
  // 00, 82 is a final binary frame, 7E (126) announces a two-byte length, and 01 00 gives 256, so
  // the header is 4 bytes. The payload need not have arrived for kOk.
  const std::vector<Case> cases = {
      {"empty", "", WsParse::kNeedMore},
      {"one byte", "\x81", WsParse::kNeedMore},
      {"short text", std::string("\x81\x05hello", 7), WsParse::kOk, true, kWsText, 5, 2},
      {"text that is not UTF-8", std::string("\x81\x02\xFD\xFE", 4), WsParse::kOk, true, kWsText, 2, 2},
      {"first fragment", std::string("\x01\x03", 2), WsParse::kOk, false, kWsText, 3, 2},
      {"16-bit length", std::string("\x82\x7E\x01\x00", 4), WsParse::kOk, true, kWsBinary, 256, 4},
      {"16-bit length cut short", std::string("\x82\x7E\x01", 3), WsParse::kNeedMore},
      {"64-bit length", std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10), WsParse::kOk, true, kWsText, 65536,
       10},
      {"64-bit length out of range", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10), WsParse::kBad, false,
       0, 0, 0, "frame length out of range"},
      {"ping", std::string("\x89\x00", 2), WsParse::kOk, true, kWsPing, 0, 2},
      {"reserved bit", std::string("\xC1\x00", 2), WsParse::kBad, false, 0, 0, 0, "reserved bits set in a frame"},
      {"masked", std::string("\x81\x84", 2), WsParse::kBad, false, 0, 0, 0, "masked frame from the server"},
      {"unknown opcode", std::string("\x83\x00", 2), WsParse::kBad, false, 0, 0, 0, "unknown frame type"},
      {"fragmented ping", std::string("\x09\x00", 2), WsParse::kBad, false, 0, 0, 0, "bad control frame"},
      {"long close", std::string("\x88\x7E\x00\x80", 4), WsParse::kBad, false, 0, 0, 0, "bad control frame"},
  };
  for (const auto& c : cases) {
    WsFrameHeader h;
    const char* why = nullptr;
    // A wrong result ends the test here, because the header fields and the reason are only
    // meaningful for the matching outcome.
    ASSERT_EQ(parseWsFrameHeader(c.Bytes, h, &why), c.Want) << c.Name;
    if (c.Want == WsParse::kOk) {
      EXPECT_EQ(h.Fin, c.Fin) << c.Name;
      EXPECT_EQ(h.Opcode, c.Opcode) << c.Name;
      EXPECT_EQ(h.Length, c.Length) << c.Name;
      EXPECT_EQ(h.HeaderSize, c.Header) << c.Name;
    } else if (c.Want == WsParse::kBad) {
      EXPECT_EQ(std::string(why), c.Why) << c.Name;
    }
  }
}

TEST(CrealityFrames, ClientFramesAreMasked) {
  const uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string out;
  // The masked "Hello" of RFC 6455, section 5.7.
  appendWsClientFrame(out, kWsText, "Hello", mask);
  EXPECT_EQ(out, std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
  // These sizes sit on both sides of each change in length encoding: 125 is the last to fit the
  // second byte, 65535 the last to fit two extra bytes.
  for (size_t n : {125u, 126u, 65535u, 65536u}) {
    std::string f;
    const std::string payload(n, 'x');
    appendWsClientFrame(f, kWsText, payload, mask);
    // Two fixed bytes plus the 4-byte mask make 6; the extended length adds 2 or 8, giving 8 or
    // 14.
    const size_t header = n <= 125 ? 6 : n <= 65535 ? 8 : 14;
    ASSERT_EQ(f.size(), header + n) << n;
    EXPECT_EQ(uint8_t(f[1]) & 0x80, 0x80) << n;
    // Unmasked again, the payload is what was given.
    std::string back = f.substr(header);
    // XOR with the same mask byte undoes the masking. The mask index counts from the start of the
    // payload, not of the frame.
    for (size_t i = 0; i < back.size(); ++i) back[i] = char(back[i] ^ char(mask[i & 3]));
    EXPECT_EQ(back, payload) << n;
  }
}
