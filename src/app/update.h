// The update check: reads the maker's version manifest (every 6 h after a good answer, 5 min
// after a failure) and keeps the newest release's offer for the tray, the panel and the status
// record. It never downloads anything; it only opens the download address in the browser.
//
// Thread-safety: every public operation may be called from any task. The state's mu guards the
// latest offer; an offer is never changed once stored, so readers may keep the shared pointer.
// The checks run as a periodic task on the blocking pool; destroying the checker stops them and
// waits for a check in progress (at most the request time-out).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/record.h"
#include "base/runtime.h"

namespace tavlo {

struct UpdateInfo {
  std::string Version;
  std::string URL;      // the Windows download address when it begins with "https://", else ""
  std::string Command;  // always empty: the hub never fills it
  std::string Notes;    // the manifest's "tr" notes

  Record ToRecord() const;  // the four keys, all strings
};

struct UpdateOptions {
  std::string ManifestURL;  // "" = VARNITEL_UPDATE_URL when set, else the build setting
  std::string Installed = TAVLO_VERSION;
  std::chrono::milliseconds OkEvery{std::chrono::hours(6)};
  std::chrono::milliseconds FailEvery{std::chrono::minutes(5)};
  std::chrono::milliseconds RequestTimeout{15000};
};

class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateOptions opt = {});
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Starts the periodic check (first check at once); returns at once. Call once.
  void Start();
  // One attempt now; true when a valid manifest was read.
  bool CheckForTest();
  // The current offer, or none.
  std::optional<UpdateInfo> Available() const;
  // The offer as the status record's "update": an object with four keys, or null.
  Record OfferRecord() const;
  // Opens the offer's download address in the browser when there is one; true when it did.
  bool OpenDownload();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<PeriodicTask> task_;
};

// The manifest address in use: VARNITEL_UPDATE_URL when not empty, else the build setting.
std::string updateManifestURL();

// The manifest's answer read against the installed version: the offer when it names a newer
// version, none when it does not; an error when the text is not a manifest (no JSON object, or no
// "version").
Result<std::optional<UpdateInfo>> readManifest(const std::string& body, const std::string& installed);

// True when dotted version a is newer than b (missing or non-numeric parts count as 0).
bool newerVersion(const std::string& a, const std::string& b);

}  // namespace tavlo
