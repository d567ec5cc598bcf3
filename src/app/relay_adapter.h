// The Supervisor as the relay session sees it (remote/relay_backend.h).
#pragma once

#include "remote/relay_backend.h"

namespace tavlo {

class Supervisor;

class RelayAdapter : public RelayBackend {
 public:
  explicit RelayAdapter(Supervisor& sup) : sup_(sup) {}
  std::vector<std::string> WatchedIDs() override;

 private:
  Supervisor& sup_;
};

}  // namespace tavlo
