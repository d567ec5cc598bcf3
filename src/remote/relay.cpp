#include "remote/relay.h"

namespace tavlo {

Relay::Relay(RelayBackend* hub, TimePoint downSince, std::chrono::milliseconds firestoreAfter)
    : hub_(hub), firestoreAfter_(firestoreAfter), downSince_(downSince) {}

bool Relay::Active() {
  MutexLock lock(mu_);
  return ready_;
}

bool Relay::UseFirestore() {
  MutexLock lock(mu_);
  return !ready_ && now() - downSince_ > firestoreAfter_;
}

bool Relay::Send(const Record&) {
  MutexLock lock(mu_);
  return false;  // no connection to write to
}

bool Relay::SendBeat() {
  if (!Active()) return false;
  return Send(Record{{"t", "beat"}, {"printerIds", hub_->WatchedIDs()}});
}

void Relay::Start() {}

}  // namespace tavlo
