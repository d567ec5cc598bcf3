// The program's panel: the Supervisor behind the panel server (panel/web.h).
#pragma once

#include "base/error.h"

namespace tavlo {

class Supervisor;

// Builds the panel server for the Supervisor, logs "Panel: <url>" and serves until the listener
// fails; returns that error.
Result<> serve(Supervisor& sup);

}  // namespace tavlo
