// What an RTSP camera sends on its connection: replies, requests of its own and interleaved
// frames, fed in pieces of the sizes the first bytes name (as reads split them), with every
// reply's headers looked at as the client does (CSeq, Session, Transport, WWW-Authenticate
// answered with Digest).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "camera/rtsp_auth.h"
#include "camera/rtsp_reader.h"
#include "camera/rtsp_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t piece = 1;
  if (!in.empty()) {
    piece = 1 + static_cast<uint8_t>(in[0]) % 64;
    in.remove_prefix(1);
  }
  tavlo::RtspReader reader;
  tavlo::RtspAuth auth("bblp", "12345678");
  const auto uri = tavlo::parseRtspUrl("rtsps://127.0.0.1:322/streaming/live/1");
  size_t frames = 0;
  while (!in.empty()) {
    reader.Feed(in.substr(0, piece));
    in.remove_prefix(std::min(piece, in.size()));
    for (;;) {
      auto k = reader.Next();
      if (k == tavlo::RtspReader::Kind::kMore) break;
      if (k == tavlo::RtspReader::Kind::kBad) return 0;
      if (k == tavlo::RtspReader::Kind::kFrame) {
        if (reader.Frame().size() > 65535) __builtin_trap();
        ++frames;
        continue;
      }
      const auto& m = reader.Message();
      if (m.Body.size() > tavlo::RtspReader::kMaxBody || m.Headers.size() > tavlo::RtspReader::kMaxHeaders) {
        __builtin_trap();
      }
      (void)m.Header("CSeq");
      (void)m.Header("Session");
      (void)m.Header("Transport");
      auto challenges = m.AllHeaders("WWW-Authenticate");
      if (m.Status == 401 && auth.Challenge(challenges) && uri) {
        auto h = auth.Header("DESCRIBE", uri->Text());
        // What goes out stays one header line.
        if (h && h->find_first_of("\r\n") != std::string::npos) __builtin_trap();
      }
    }
  }
  (void)frames;
  return 0;
}
