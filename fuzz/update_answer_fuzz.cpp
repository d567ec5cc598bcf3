// The update manifest, read against an installed version taken from the input's first line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  // An input of "1.2.0", a newline and then JSON is read as installed version 1.2.0 with the JSON
  // as manifest; with no newline the whole input is the manifest.
  std::string installed = nl == std::string_view::npos ? std::string("0.9.7") : std::string(in.substr(0, nl));
  std::string body(nl == std::string_view::npos ? in : in.substr(nl + 1));
  auto read = readManifest(body, installed);
  // The outer test is for a successful read, the inner for an update in it; only then is there
  // something to check.
  if (read && *read) {
    const UpdateInfo& u = **read;
    if (!newerVersion(u.Version, installed)) __builtin_trap();
    if (!u.URL.empty() && !u.URL.starts_with("https://")) __builtin_trap();
    (void)u.ToRecord().dump(-1, ' ', false, Record::error_handler_t::replace);
  }
  return 0;
}
