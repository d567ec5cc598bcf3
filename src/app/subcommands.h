// Subcommands for headless use: "setup-code" prints the panel setup code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavlo {

// Runs a subcommand named by args[1] and returns its exit code, or nothing when args[1] names
// none (the hub then starts as usual).
std::optional<int> runSubcommand(const std::vector<std::string>& args);

// The data folder of the service edition (the systemd unit's StateDirectory).
inline constexpr const char* kServiceDataDir = "/var/lib/varnitel-tavlo";

// The settings file "setup-code" reads. "sudo varnitel-tavlo setup-code" on a machine running the
// service has no TAVLO_DATA_DIR: root then reads the service's folder when it holds settings.
// An explicit TAVLO_DATA_DIR, or any other user, gets the usual settingsPath().
std::string setupCodeSettingsPath(const std::string& envDataDir, bool root, const std::string& serviceDir);

}  // namespace tavlo
