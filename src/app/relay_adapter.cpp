#include "app/relay_adapter.h"

#include "app/supervisor.h"

namespace tavlo {

std::vector<std::string> RelayAdapter::WatchedIDs() { return sup_.WatchedIDs(); }

}  // namespace tavlo
