// What both remote ways share: running a phone's command on a printer, and filling a relay camera
// frame. runCommand blocks (the monitor may talk to the printer): call it off the io threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/record.h"
#include "camera/async_event.h"
#include "core/printer.h"
#include "remote/relay_backend.h"

namespace tavlo {

// Result texts of runCommand besides the monitor's own error text; "" is success.
inline constexpr const char* kCmdUnsupported = "unsupported";
inline constexpr const char* kCmdDisabled = "disabled";
inline constexpr const char* kCmdNotWatched = "not_watched";
inline constexpr const char* kCmdExpired = "expired";
// The relay's answer to a command that a newer one for the same printer replaced while it waited.
inline constexpr const char* kCmdBusy = "busy";

// Checks in this order: a known action, remote control allowed, a watched printer; then runs it.
std::string runCommand(RelayBackend& hub, const std::string& printerID, const std::string& action);

// Adds "h264", "jpeg" or "error" to a relay frame message for this monitor's camera. The camera
// calls run on the camera pool and their waits for a picture hold no thread (camera_call.h);
// run it on a strand. Setting `cancel` (may be null) ends such a wait at once.
boost::asio::awaitable<void> cameraFrame(std::shared_ptr<Monitor> m, Record& frame, AsyncEvent* cancel = nullptr);

}  // namespace tavlo
