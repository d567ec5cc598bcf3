// The few desktop facilities the hub needs, implemented per platform (platform_linux.cpp), and
// the hub's data folder built on them (platform.cpp).
#pragma once

#include <chrono>
#include <string>

namespace tavlo {

// The data folder: TAVLO_DATA_DIR when set, else this platform's local application-data folder
// joined with "VarnitelTavlo". Created on every call when missing (it and every missing parent
// owner-only, 0700; a folder that exists keeps its mode); a failure is ignored.
std::string dataDir();

// This platform's per-user local application-data folder (without the hub's own folder name).
// Linux: LOCALAPPDATA when set, else $XDG_DATA_HOME, else ~/.local/share.
std::string localAppDataDir();

// How long openBrowser waits for the opener's answer. An opener still running after this is
// running the browser itself (xdg-open's generic mode) and counts as a success.
inline constexpr std::chrono::milliseconds kOpenerAnswerWait{3000};

// Opens `url` with the desktop's default handler; blocks until the opener has answered (at most
// kOpenerAnswerWait), never for the browser. On failure logs it and starts the fallback opener
// without waiting for it.
void openBrowser(const std::string& url);

// The computer's host name ("" when unknown).
std::string hostName();

}  // namespace tavlo
