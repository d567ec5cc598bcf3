#include "base/platform.h"

#include <cstdlib>

namespace tavlo {

std::string dataDir() {
  std::string dir;
  if (const char* v = std::getenv("TAVLO_DATA_DIR"); v && *v) {
    dir = v;
  } else {
    std::string base = localAppDataDir();
    dir = base.empty() ? std::string("VarnitelTavlo") : base + "/VarnitelTavlo";
  }
  makeOwnerOnlyFolders(dir);
  return dir;
}

}  // namespace tavlo
