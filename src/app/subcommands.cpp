#include "app/subcommands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/entry.h"
#include "base/files.h"
#include "base/platform.h"
#include "core/settings.h"
#include "devices/jobfiles/jobfiles.h"

namespace tavlo {
namespace {

// As much of the settings file as the hub reads.
constexpr size_t kSettingsFileLimit = 256 * 1024;

// Reads the settings file without writing it back or making a code: a running hub owns it.
int setupCode() {
  const char* env = std::getenv("TAVLO_DATA_DIR");
  std::string path = setupCodeSettingsPath(env ? env : "", runningAsAdministrator(), kServiceDataDir);
  SettingsData d;
  bool tooBig = false;
  if (auto text = readFileBounded(path, kSettingsFileLimit, &tooBig); text && !tooBig) d = decodeSettings(*text);
  if (!d.SetupCode.empty()) {
    std::printf("%s\n", d.SetupCode.c_str());
    return 0;
  }
  if (!d.PanelPasswordHash.empty()) {
    std::printf("Panel şifresi zaten oluşturulmuş; kurulum kodu gerekmiyor.\n");
  } else {
    std::printf("Panel yalnızca bu bilgisayardan açılıyor; kurulum kodu gerekmiyor.\n");
  }
  return 0;
}

// "quit": asks the running hub to end as the panel's quit does, and waits until it has (the
// installer's way to replace the program of a running hub without killing it). 0 when a running
// hub ended, 3 when none was running, 1 when one still runs.
int quitRunning() {
  const char* env = std::getenv("TAVLO_DATA_DIR");
  std::string path = setupCodeSettingsPath(env ? env : "", runningAsAdministrator(), kServiceDataDir);
  SettingsData d;
  bool tooBig = false;
  if (auto text = readFileBounded(path, kSettingsFileLimit, &tooBig); text && !tooBig) d = decodeSettings(*text);
  if (d.PanelHost.empty()) d.PanelHost = "127.0.0.1";
  if (d.PanelPort == 0) d.PanelPort = 8765;
  Settings s(d, path);
  constexpr auto kWait = std::chrono::seconds(20);
  // Gone: no copy holds the instance claim (where there is one) and nothing answers on the port
  // (a copy of an older version holds no claim).
  auto gone = [&](std::chrono::milliseconds wait) {
    return waitInstanceGone(d.PanelPort, wait).value_or(true) && !alreadyRunning(s);
  };
  if (gone(std::chrono::milliseconds(0))) return 3;
  if (!requestQuit(s)) {
    std::fprintf(stderr, "Çalışan Varnitel Hub kapatılamadı: çıkış isteğini almadı.\n");
    return 1;
  }
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!gone(std::chrono::milliseconds(200))) {
    if (std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "Çalışan Varnitel Hub %lld saniyede kapanmadı.\n", static_cast<long long>(kWait.count()));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

// "analyze FILE [--plate N]": a job's filament use from a local .3mf or .gcode, as JSON.
int analyze(const std::vector<std::string>& args) {
  std::string file;
  std::optional<int> plate;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--plate" && i + 1 < args.size()) {
      char* end = nullptr;
      long v = std::strtol(args[++i].c_str(), &end, 10);
      if (!end || *end || args[i].empty() || v < 0 || v > 100000) {
        std::fprintf(stderr, "geçersiz tabla numarası: %s\n", args[i].c_str());
        return 2;
      }
      plate = static_cast<int>(v);
    } else if (file.empty()) {
      file = args[i];
    } else {
      file.clear();
      break;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "kullanım: varnitel-tavlo analyze DOSYA [--plate N]\n");
    return 2;
  }
  // Without --plate: the plate the file name gives, else the first one.
  int p = plate ? *plate : plateIndex(file);
  if (p < 0) p = 1;
  auto info = analyzeJobFile(file, p);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().Message.c_str());
    return 1;
  }
  // Texts from the file may hold bytes that are not UTF-8: written as U+FFFD, as the hub does.
  std::printf("%s\n", sliceInfoRecord(*info).dump(2, ' ', false, Record::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace

std::string setupCodeSettingsPath(const std::string& envDataDir, bool root, const std::string& serviceDir) {
  if (envDataDir.empty() && root) {
    std::string service = serviceDir + "/settings.json";
    std::error_code ec;
    if (std::filesystem::is_regular_file(service, ec)) return service;
  }
  return settingsPath();
}

std::optional<int> runSubcommand(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  if (args[1] == "setup-code") return setupCode();
  if (args[1] == "analyze") return analyze(args);
  if (args[1] == "quit") return quitRunning();
  return std::nullopt;
}

}  // namespace tavlo
