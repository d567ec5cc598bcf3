#include "base/platform.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace tavlo {

std::string dataDir() {
  std::string dir;
  if (const char* v = std::getenv("TAVLO_DATA_DIR"); v && *v) {
    dir = v;
  } else {
    std::string base = localAppDataDir();
    dir = base.empty() ? std::string("VarnitelTavlo") : base + "/VarnitelTavlo";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace tavlo
