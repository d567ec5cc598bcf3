// Process entry helpers: command-line flags, the single-instance probe and the show request.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

namespace tavlo {

struct FlagValues {
  bool NoTray = false;
  bool Open = false;
};

struct FlagParse {
  FlagValues Flags;
  int ExitCode = -1;  // -1: go on; 0 after "-h"; 2 for a bad flag
  std::string Message;  // what goes to standard error when exitCode >= 0
};

// Go-style flags: "-x" or "--x", optional "=true"/"=false"; parsing stops at the first argument
// that is not a flag (or after "--"); later arguments are ignored.
FlagParse parseFlags(const std::vector<std::string>& args);
std::string usageText(const std::string& program);

// True when something accepts a TCP connection on 127.0.0.1:port within 500 ms.
bool alreadyRunning(const Settings& s);
// Asks the running instance to show its panel; true on a 200 answer. Only for loopback hosts.
bool requestShow(const Settings& s);

}  // namespace tavlo
