// Subcommands for headless use: "setup-code" prints the panel setup code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavlo {

// Runs a subcommand named by args[1] and returns its exit code, or nothing when args[1] names
// none (the hub then starts as usual).
std::optional<int> runSubcommand(const std::vector<std::string>& args);

}  // namespace tavlo
