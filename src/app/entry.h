// Process entry helpers: command-line flags, the single-instance probe and the show request.
#pragma once

#include <chrono>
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
// Asks the running instance to end, as the panel's quit does; true on a 200 answer. Only for
// loopback hosts.
bool requestQuit(const Settings& s);

// How long a second copy waits for a first one that holds the instance claim but does not
// answer yet (it is still starting: restoring the sign-in, reading the printer list).
inline constexpr std::chrono::seconds kHandOverWait{30};

// The second copy's part: the running instance shows its panel, or else the browser opens on
// the panel URL. `starting` says that the first copy holds the instance claim, so that it may
// not listen yet: the show request is then tried until kHandOverWait has passed.
void handOver(const Settings& s, bool starting);

}  // namespace tavlo
