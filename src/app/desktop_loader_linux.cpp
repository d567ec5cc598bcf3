#include "app/desktop_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tavlo {
namespace {

constexpr const char* kModuleFile = "varnitel-tavlo-desktop.so";

using EntryFn = DesktopModule* (*)(int, DesktopHub*);

bool named(const char* var) {
  const char* v = std::getenv(var);
  return v && *v;
}

}  // namespace

bool desktopSession() { return named("DISPLAY") || named("WAYLAND_DISPLAY"); }

DesktopModule* loadDesktopModule(DesktopHub& hub, std::string& why) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    why = "/proc/self/exe: " + ec.message();
    return nullptr;
  }
  // Beside the program (the build tree, /opt/varnitel-tavlo), or <prefix>/lib/varnitel-tavlo
  // for a program installed in <prefix>/bin.
  const std::filesystem::path dir = exe.parent_path();
  std::string path;
  for (const auto& p : {dir / kModuleFile, dir.parent_path() / "lib/varnitel-tavlo" / kModuleFile}) {
    if (::access(p.c_str(), F_OK) == 0) {
      path = p.string();
      break;
    }
  }
  if (path.empty()) {
    why = (dir / kModuleFile).string() + ": dosya yok";
    return nullptr;
  }
  // RTLD_NOW: a library the module needs that is missing shows here, not at the first call.
  // Never closed: the toolkits keep threads and handlers of their own.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* err = ::dlerror();
    why = err ? err : path;
    return nullptr;
  }
  auto entry = reinterpret_cast<EntryFn>(::dlsym(lib, kDesktopModuleEntry));
  if (!entry) {
    why = path + ": " + kDesktopModuleEntry + " yok";
    return nullptr;
  }
  DesktopModule* module = entry(kDesktopModuleVersion, &hub);
  if (!module) why = path + ": başka bir sürümün modülü";
  return module;
}

}  // namespace tavlo
