#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "camera/video_module_loader.h"

namespace tavlo {
namespace {

constexpr const char* kModuleFile = "varnitel-tavlo-video.so";

using EntryFn = VideoModule* (*)(int);

struct Loaded {
  VideoModule* Module = nullptr;
  std::string Why;
};

Loaded load() {
  Loaded out;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    out.Why = "/proc/self/exe: " + ec.message();
    return out;
  }
  const std::filesystem::path dir = exe.parent_path();
  std::vector<std::filesystem::path> places{dir / kModuleFile, dir.parent_path() / "lib/varnitel-tavlo" / kModuleFile};
  // The tests and benchmarks of a build tree: the module is built in its src/ folder.
  if (dir.filename() == "tests" || dir.filename() == "bench") places.push_back(dir.parent_path() / "src" / kModuleFile);
  std::string path;
  for (const auto& p : places) {
    if (::access(p.c_str(), F_OK) == 0) {
      path = p.string();
      break;
    }
  }
  if (path.empty()) {
    out.Why = (dir / kModuleFile).string() + ": dosya yok";
    return out;
  }
  // RTLD_NOW: a library the module needs that is missing shows here. Never closed: GStreamer
  // keeps threads and a registry of its own.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* err = ::dlerror();
    out.Why = err ? err : path;
    return out;
  }
  auto entry = reinterpret_cast<EntryFn>(::dlsym(lib, kVideoModuleEntry));
  if (!entry) {
    out.Why = path + ": " + kVideoModuleEntry + " yok";
    return out;
  }
  out.Module = entry(kVideoModuleVersion);
  if (!out.Module) out.Why = path + ": başka bir sürümün modülü";
  return out;
}

const Loaded& loaded() {
  static std::once_flag once;
  static Loaded* l = nullptr;
  std::call_once(once, [] { l = new Loaded(load()); });
  return *l;
}

}  // namespace

VideoModule* loadVideoModule(std::string& why) {
  const Loaded& l = loaded();
  if (!l.Module) why = l.Why;
  return l.Module;
}

int videoPipelinesForTest() {
  std::string why;
  VideoModule* m = loadVideoModule(why);
  return m ? m->LivePipelines() : 0;
}

}  // namespace tavlo
