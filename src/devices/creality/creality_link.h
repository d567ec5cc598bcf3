// The WebSocket side of one Creality monitor: the reconnect loop, one session at a time to
// "ws://IP:PORT", the polling task of that session, and its write queue. The WebSocket framing is
// our own (ws_frames.h): a text message's bytes are handed on as they came, UTF-8 or not.
//
// Every task of a link is a coroutine on the hub's io_context, on the link's own strand; no thread
// is made. All writes of a session (poll requests, heart-beat answers, commands) go through one
// queue and leave one at a time, so a message is never interleaved with another.
//
// Thread-safety: Start, Stop, Send and SendAndWait may be called from any thread. The owner's
// callbacks run on the link's strand, one at a time, and may call Send. SendAndWait blocks its
// caller (at most the given time-out): never call it from an io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo {

struct CrealityLinkOptions {
  int Port = 9999;
  std::chrono::milliseconds HandshakeTimeout{10'000};  // TCP connect + WebSocket opening handshake
  std::chrono::milliseconds ReadTimeout{60'000};       // longest silence of the printer in a session
  std::chrono::milliseconds ReconnectFirst{2'000};     // wait after a session that reached the printer
  std::chrono::milliseconds ReconnectDoubleBelow{60'000};  // the wait doubles while below this
  size_t MessageLimit = 8 * 1024 * 1024;                // one incoming message
  size_t QueueLimit = 64;                               // messages waiting to be written
};

// SendAndWait's error code when the time ran out while the message was being written: it may
// still reach the printer (a message still queued then is dropped unsent, with code 0).
inline constexpr int kCrealityWriteInFlight = 1;

// What a link needs of its owner (the monitor). Called on the link's strand.
class CrealityLinkOwner {
 public:
  virtual ~CrealityLinkOwner() = default;
  // The opening handshake succeeded; the session is open.
  virtual void OnLinkOpen() = 0;
  // One text message of the open session, its bytes as received (not necessarily UTF-8).
  virtual void OnLinkText(std::string_view text) = 0;
  // The session (or the attempt to open one) ended; `error` says why. Not called once stopped.
  virtual void OnLinkClosed(const std::string& error) = 0;
  // How long the polling task waits before its next cycle, for the state as it is now. Asked when
  // a wait begins, and after each message during a wait (a shorter answer ends it sooner).
  virtual std::chrono::nanoseconds PollPeriod() = 0;
};

// The requests of poll cycle n (counted from 0), in the order they are sent.
std::vector<std::string_view> crealityPollRequests(uint64_t cycle);

// The wait before the next attempt, after waiting `previous` (0 before the first wait).
std::chrono::milliseconds crealityReconnectDelay(std::chrono::milliseconds previous, bool reached,
                                                 const CrealityLinkOptions& opt);

class CrealityLink {
 public:
  virtual ~CrealityLink() = default;

  // Starts the reconnect loop; returns at once. Called once.
  virtual void Start() = 0;
  // Ends every task of the link soon after; returns at once. No owner callback follows the end of
  // the callback running at the moment (if any).
  virtual void Stop() = 0;
  // Queues one text message on the open session; dropped when none is open or the queue is full
  // (false when that is known at once: on the link's strand, or once stopped).
  virtual bool Send(std::string text) = 0;
  // Queues one text message and waits until it was written, at most `timeout`. A message still
  // waiting in the queue at the time-out is dropped unsent; one being written then fails with
  // kCrealityWriteInFlight.
  virtual Result<> SendAndWait(std::string text, std::chrono::milliseconds timeout) = 0;
  // True while a task of the link (the reconnect loop, a polling task) has not ended yet.
  virtual bool Running() const = 0;
};

// A link to host:opt.Port for `owner`, which is held weakly.
std::shared_ptr<CrealityLink> newCrealityLink(std::string host, std::weak_ptr<CrealityLinkOwner> owner,
                                              CrealityLinkOptions opt = {});

}  // namespace tavlo
