// What the relay session needs of the hub. The program's is an adapter over the Supervisor
// (app/relay_adapter.h); tests may give their own. Every call may come from any task and
// returns promptly.
#pragma once

#include <string>
#include <vector>

namespace tavlo {

class RelayBackend {
 public:
  virtual ~RelayBackend() = default;
  // The ids of the printers the hub watches now.
  virtual std::vector<std::string> WatchedIDs() = 0;
};

}  // namespace tavlo
