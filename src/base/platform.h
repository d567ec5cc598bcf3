// The few operating-system facilities the hub needs, implemented per platform
// (platform_linux.cpp, platform_windows.cpp), and the hub's data folder built on them
// (platform.cpp).
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace tavlo {

// The data folder: TAVLO_DATA_DIR when set, else this platform's local application-data folder
// joined with "VarnitelTavlo". Created on every call when missing (it and every missing parent
// owner-only, 0700; a folder that exists keeps its mode); a failure is ignored.
std::string dataDir();

// Creates `dir` and its missing parents, each readable and writable by the current user only
// (Linux: mode 0700; Windows: a protected access list granting the user alone). A folder that
// already exists is left as it is: it may be a shared place the user chose. Errors are left to
// the later file calls.
void makeOwnerOnlyFolders(const std::string& dir);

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

// The broken-down local time of `t`, and its offset from UTC in seconds (east positive).
std::tm localTime(std::time_t t, long* utcOffset = nullptr);

// True when the process runs with the system's administrator identity (Linux: root), whose
// commands read the service edition's folder.
bool runningAsAdministrator();

// The single-instance claim of the hub whose panel is on `port`, held for the rest of the
// process. Windows: a named mutex in the session's namespace, which two copies started at the
// same moment cannot both make; true when this process made it, false when another copy holds
// it. nullopt where the platform has none (Linux: the panel port alone decides) or the system
// refused the name.
std::optional<bool> claimInstance(int port);

// Waits up to `limit` until no process holds the claim of `port`: true when none does (any more),
// false when one still does, nullopt where the platform has no claim.
std::optional<bool> waitInstanceGone(int port, std::chrono::milliseconds limit);

// Lets the process hold as many open sockets and files as the system allows it.
void raiseOpenFileLimit();

// Gives standard output and error a place to go when the program was started from a console
// without them (Windows: a GUI program run from a command prompt writes into that prompt).
void connectStandardStreams();

}  // namespace tavlo
