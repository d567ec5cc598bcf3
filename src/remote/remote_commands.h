// What both remote ways share: running a phone's command on a printer, and filling a relay camera
// frame. Both block (the monitor may talk to the printer): call them off the io threads.
#pragma once

#include <string>

#include "base/record.h"
#include "core/printer.h"
#include "remote/relay_backend.h"

namespace tavlo {

// Result texts of runCommand besides the monitor's own error text; "" is success.
inline constexpr const char* kCmdUnsupported = "unsupported";
inline constexpr const char* kCmdDisabled = "disabled";
inline constexpr const char* kCmdNotWatched = "not_watched";
inline constexpr const char* kCmdExpired = "expired";

// Checks in this order: a known action, remote control allowed, a watched printer; then runs it.
std::string runCommand(RelayBackend& hub, const std::string& printerID, const std::string& action);

// Adds "h264", "jpeg" or "error" to a relay frame message for this monitor's camera.
void cameraFrame(Monitor& m, Record& frame);

}  // namespace tavlo
