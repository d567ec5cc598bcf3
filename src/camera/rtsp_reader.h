// What an RTSP camera sends on its connection once RTP is interleaved on it (RFC 2326 10.12):
// replies (status line, headers, a body of Content-Length bytes), requests of its own, and
// binary frames ('$', channel, 16-bit length, the packet), mixed in any order.
//
// Everything is bounded: a line, the number of headers, the head as a whole and the body; a
// frame is bounded by its 16-bit length. Input that is none of these (a byte that cannot begin
// a message, a malformed status line or header, a length that is no number) makes the reader
// bad for good: a stream out of step cannot be trusted to find its way back.
//
// Thread-safety: none; one per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo {

struct RtspMessage {
  // A reply: Status > 0 and Reason; a request of the camera's: Method and Target.
  int Status = 0;
  std::string Reason;
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent, values trimmed
  std::string Body;

  // The first header of this name (any letter case).
  std::optional<std::string_view> Header(std::string_view name) const;
  // Every header of this name, in order (a camera may offer several WWW-Authenticate).
  std::vector<std::string_view> AllHeaders(std::string_view name) const;
};

class RtspReader {
 public:
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxHeaders = 64;
  static constexpr size_t kMaxHead = 16 << 10;  // start line and headers together
  static constexpr size_t kMaxBody = 64 << 10;  // a session description is a few hundred bytes
  static constexpr size_t kReadChunk = 16 << 10;

  enum class Kind {
    kMore,     // nothing whole yet: read more into Space()
    kMessage,  // Message() holds a reply or a request
    kFrame,    // Channel() and Frame() hold an interleaved frame
    kBad,      // the stream is unreadable; Why() says how
  };

  // Room for the next read; never more than kReadChunk.
  std::span<char> Space();
  // `n` bytes were written into Space().
  void Commit(size_t n);
  // Bytes that arrived some other way (tests, fuzzing).
  void Feed(std::string_view bytes);

  // The next whole item. What Message() and Frame() give stays valid until the next call.
  Kind Next();
  const RtspMessage& Message() const { return msg_; }
  uint8_t Channel() const { return channel_; }
  std::string_view Frame() const { return frame_; }
  const std::string& Why() const { return why_; }

 private:
  Kind bad(std::string why);
  Kind message();
  void compact();

  std::string buf_;
  size_t start_ = 0;    // what lies before was handed out
  size_t end_ = 0;      // bytes in buf_ up to here are data
  size_t scanned_ = 0;  // bytes after start_ known to hold no end of head
  // The head of the message at start_ is read (into msg_); it is headLen_ bytes, its body bodyLen_.
  bool haveHead_ = false;
  size_t headLen_ = 0;
  size_t bodyLen_ = 0;
  RtspMessage msg_;
  uint8_t channel_ = 0;
  std::string_view frame_;
  std::string why_;
};

}  // namespace tavlo
