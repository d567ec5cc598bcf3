#include "app/subcommands.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/config.h"

namespace tavlo {
namespace {

// Reads the settings file without writing it back or making a code: a running hub owns it.
int setupCode() {
  std::ifstream in(settingsPath(), std::ios::binary);
  SettingsData d;
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    d = decodeSettings(ss.str());
  }
  if (!d.setupCode.empty()) {
    std::printf("%s\n", d.setupCode.c_str());
    return 0;
  }
  if (!d.panelPasswordHash.empty()) {
    std::printf("Panel şifresi zaten oluşturulmuş; kurulum kodu gerekmiyor.\n");
  } else {
    std::printf("Panel yalnızca bu bilgisayardan açılıyor; kurulum kodu gerekmiyor.\n");
  }
  return 0;
}

}  // namespace

std::optional<int> runSubcommand(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  if (args[1] == "setup-code") return setupCode();
  return std::nullopt;
}

}  // namespace tavlo
