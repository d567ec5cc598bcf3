// The few desktop facilities the hub needs, implemented per platform (platform_linux.cpp), and
// the hub's data folder built on them (platform.cpp).
#pragma once

#include <string>

namespace tavlo {

// The data folder: TAVLO_DATA_DIR when set, else this platform's local application-data folder
// joined with "VarnitelTavlo". Created (0700) on every call; a failure is ignored.
std::string dataDir();

// This platform's per-user local application-data folder (without the hub's own folder name).
// Linux: LOCALAPPDATA when set, else $XDG_DATA_HOME, else ~/.local/share.
std::string localAppDataDir();

// Opens `url` with the desktop's default handler; blocks until that call has returned. On failure
// logs it and starts the fallback opener without waiting for it.
void openBrowser(const std::string& url);

// The computer's host name ("" when unknown).
std::string hostName();

}  // namespace tavlo
