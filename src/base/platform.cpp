#include "base/platform.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace tavlo {
namespace {

// Creates `dir` and its missing parents, each owner-only. A folder that already exists keeps its
// permissions: it may be a shared place the user chose. Errors are left to the later file calls.
void makeOwnFolders(const std::string& dir) {
  std::filesystem::path p(dir);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return;
  std::filesystem::path parent = p.parent_path();
  if (!parent.empty() && parent != p) makeOwnFolders(parent.string());
  // chmod after mkdir: the umask may have taken bits from the mode given to mkdir.
  if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
}

}  // namespace

std::string dataDir() {
  std::string dir;
  if (const char* v = std::getenv("TAVLO_DATA_DIR"); v && *v) {
    dir = v;
  } else {
    std::string base = localAppDataDir();
    dir = base.empty() ? std::string("VarnitelTavlo") : base + "/VarnitelTavlo";
  }
  makeOwnFolders(dir);
  return dir;
}

}  // namespace tavlo
