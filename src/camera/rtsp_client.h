// The hub's own RTSP 1.0 client (RFC 2326) for one camera connection: plain TCP for rtsp://,
// TLS for rtsps:// (no certificate check: printers present their own), requests answered one at
// a time, and RTP interleaved on the same connection handed to a frame callback.
//
// Every wait is bounded on the monotonic clock: connecting (TCP and TLS) and each reply within
// Timeout, each write within Timeout (a camera that stops reading has the connection closed).
// Every read is bounded by RtspReader. The credentials go only to this connection, only after
// the camera asked for them; a redirect is an answer like any other (the opener refuses it).
//
// Thread-safety: none; every call and the reader run on the strand the client was made on.
// Close() ends the reader; the client lives until the last of its coroutines has returned.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "camera/async_event.h"
#include "camera/rtsp_auth.h"
#include "camera/rtsp_reader.h"
#include "camera/rtsp_url.h"
#include "camera/stream_context.h"

namespace tavlo {

inline constexpr const char* kRtspNoAnswerText = "kamera yanıt vermedi";
inline constexpr const char* kRtspEndedText = "kamera yayını bitti";
inline constexpr const char* kRtspBadReplyText = "kameranın yanıtı okunamadı";

class RtspClient : public std::enable_shared_from_this<RtspClient> {
 public:
  using FrameFn = std::function<void(uint8_t channel, std::string_view packet)>;
  // Why the connection ended on its own (the camera closed it, or sent what cannot be read).
  using EndFn = std::function<void(Error why)>;

  static std::shared_ptr<RtspClient> Create(boost::asio::any_io_executor strand, RtspUrl url, std::string user,
                                            std::string password, std::chrono::milliseconds timeout);
  RtspClient(const RtspClient&) = delete;
  RtspClient& operator=(const RtspClient&) = delete;

  // TCP, then TLS for rtsps, within the time-out; starts the reader. False when the camera
  // cannot be reached (or `ctx` ended meanwhile).
  boost::asio::awaitable<bool> Connect(std::shared_ptr<StreamContext> ctx);

  // Sends one request and waits for its reply (answering one authentication challenge, or a
  // stale nonce, by sending it again). Errors: kRtspNoAnswerText, kRtspEndedText,
  // kRtspBadReplyText; when `ctx` ends first, an error with an empty text. With `ctx` null the
  // wait is the time-out alone (for TEARDOWN once the stream was cancelled).
  boost::asio::awaitable<Result<RtspMessage>> Request(const char* method, const RtspUrl& uri,
                                                      std::vector<std::string> headers, StreamContext* ctx,
                                                      std::chrono::milliseconds limit);
  // Sends a request whose reply nobody waits for (a keep-alive); false when the write failed.
  boost::asio::awaitable<bool> Send(const char* method, const RtspUrl& uri);

  // After SETUP: the session every later request names.
  void SetSession(std::string id) { session_ = std::move(id); }
  // Interleaved frames from now on, on the strand.
  void OnFrame(FrameFn fn) { onFrame_ = std::move(fn); }
  // A connection that ends on its own from now on calls `fn` once, on the strand.
  void OnEnd(EndFn fn) { onEnd_ = std::move(fn); }

  // Closes the connection; the reader then ends. Waits (at most `limit`) until it has.
  boost::asio::awaitable<void> Close(std::chrono::milliseconds limit);

 private:
  RtspClient(boost::asio::any_io_executor strand, RtspUrl url, std::string user, std::string password,
             std::chrono::milliseconds timeout);
  struct Io;

  std::string build(std::string_view method, const RtspUrl& uri, const std::vector<std::string>& headers);
  boost::asio::awaitable<bool> write(std::string text);
  static boost::asio::awaitable<void> read(std::shared_ptr<RtspClient> self);
  static boost::asio::awaitable<void> guard(std::shared_ptr<RtspClient> self);
  void ended(Error why);
  void shut();

  const RtspUrl url_;
  const std::chrono::milliseconds timeout_;
  std::unique_ptr<Io> io_;
  RtspAuth auth_;
  std::string session_;
  unsigned cseq_ = 0;

  // The request waiting for its reply: its CSeq, the event the reader sets and what it got.
  unsigned waitingCseq_ = 0;
  std::shared_ptr<AsyncEvent> replied_;
  std::optional<Result<RtspMessage>> reply_;

  FrameFn onFrame_;
  EndFn onEnd_;
  bool closed_ = false;  // by us
  bool readerStarted_ = false;
  std::optional<Error> endedWith_;  // the connection ended (by itself or by us)
  std::shared_ptr<AsyncEvent> readerDone_ = std::make_shared<AsyncEvent>();
};

}  // namespace tavlo
