// The relay session: one WebSocket connection (TLS) to the maker's relay service, the hub's fast
// line to the phone. The hub announces itself ("auth", then "beat" with its printers), pushes live
// jobs, answers commands at once and streams camera frames while the phone watches. While it is
// down for more than a minute, the hub uses the account documents instead (UseFirestore).
//
// The service receives the account's ID token, so its certificate and host name are checked
// against the system's trust store; plain "ws://" is used only when VARNITEL_RELAY_URL says so.
//
// Thread-safety: every public operation may be called from any thread. The connection, its read
// loop, write queue, keep-alive, beat and camera tasks all live on one strand; mu_ guards only the
// shared state and is never held across a network write. Send blocks until its message is
// written: call it off the io threads (the event hub and command tasks run on the blocking pool).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "base/record.h"
#include "core/events.h"
#include "remote/relay_backend.h"

namespace tavlo {

struct RelayOptions {
  std::chrono::milliseconds Dial{15000};         // connection and WebSocket handshake
  std::chrono::milliseconds Write{10000};        // each message
  std::chrono::milliseconds ReadyWait{15000};    // for the answer to "auth"
  std::chrono::milliseconds ReadLimit{90000};    // silence longer than this is a loss
  std::chrono::milliseconds Ping{25000};
  std::chrono::milliseconds Reauth{3000000};
  std::chrono::milliseconds Beat{180000};
  std::chrono::milliseconds Waiting{20000};      // signed out or development mode
  std::chrono::milliseconds BackoffMin{30000};
  std::chrono::milliseconds BackoffMax{300000};
  std::chrono::milliseconds Frame{2000};         // camera frames per printer
  std::chrono::milliseconds FirestoreAfter{60000};
  size_t MaxMessage = 1 << 20;                   // incoming bytes per message
};

// The service's address: VARNITEL_RELAY_URL when set and not empty, else the built-in one.
std::string relayURL();

class Relay : public RelayLink {
 public:
  Relay(RelayBackend* hub, MonoTime downSince, RelayOptions opt = {});
  // Stops and waits for every task of the relay.
  ~Relay() override;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Connected, authenticated and usable.
  bool Active() override;
  // Not ready, and down for longer than FirestoreAfter: heartbeats and requests go through
  // documents.
  bool UseFirestore();
  // Writes one message on the ready connection, when it was made for the account `uid`; false
  // when there is none, it is another account's or the write failed.
  bool Send(const Record& msg, const std::string& uid) override;
  // Sends "beat" with the watched printer ids; returns what Send returned.
  bool SendBeat();
  // Starts the connection loop; call once.
  void Start();
  // Ends the loop and the connection; returns at once.
  void Stop();
  // The account changed (signed out, or signed in as someone): the connection made with the old
  // account's token ends at once with its camera streams and the commands waiting for their
  // turn, nothing more is sent on it (a command still running is answered nowhere), a reload
  // asked for by the old account does not install its list, and a new connection is dialled at
  // once when an account is signed in.
  void AccountChanged();

  // Camera streams running now.
  size_t CameraStreamsForTest();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo
