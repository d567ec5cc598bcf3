// The relay session with the maker's relay service: the hub's fast line to the phone. This build
// keeps the relay's state and its contract with the rest of the hub; while no connection is up
// it is never active and, 60 s into a down period, tells the hub to use the account documents.
//
// Thread-safety: every operation may be called from any task; mu_ guards the state below and is
// never held across a network write.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/record.h"
#include "core/events.h"
#include "remote/relay_backend.h"

namespace tavlo {

class Relay : public RelayLink {
 public:
  static constexpr std::chrono::seconds kFirestoreAfter{60};

  Relay(RelayBackend* hub, TimePoint downSince, std::chrono::milliseconds firestoreAfter = kFirestoreAfter);

  // Connected, authenticated and usable.
  bool Active() override;
  // Not ready, and down for more than a minute: heartbeats and requests go through documents.
  bool UseFirestore();
  // Writes one message; false when there is no usable connection.
  bool Send(const Record& msg) override;
  // Sends "beat" with the watched printer ids; returns what send returned.
  bool SendBeat();
  // Starts the connection loop.
  void Start();

 private:
  RelayBackend* const hub_;
  const std::chrono::milliseconds firestoreAfter_;
  Mutex mu_;
  bool ready_ GUARDED_BY(mu_) = false;
  TimePoint downSince_ GUARDED_BY(mu_);
};

}  // namespace tavlo
