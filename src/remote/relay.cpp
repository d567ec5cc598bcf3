#include "remote/relay.h"

#include "app/supervisor.h"

namespace tavlo {

Relay::Relay(Supervisor* sup, TimePoint downSince, std::chrono::milliseconds firestoreAfter)
    : sup_(sup), firestoreAfter_(firestoreAfter), downSince_(downSince) {}

bool Relay::Active() {
  std::lock_guard lock(mu_);
  return ready_;
}

bool Relay::UseFirestore() {
  std::lock_guard lock(mu_);
  return !ready_ && now() - downSince_ > firestoreAfter_;
}

bool Relay::send(const Record&) {
  std::lock_guard lock(mu_);
  return false;  // no connection to write to
}

bool Relay::SendBeat() {
  if (!Active()) return false;
  return send(Record{{"t", "beat"}, {"printerIds", sup_->watchedIDs()}});
}

void Relay::Start() {}

}  // namespace tavlo
