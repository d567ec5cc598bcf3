// The printer list as the development list file gives it (a JSON array of printer documents), and
// the same documents with filament types and spools as the account's documents give them: the
// input's lines are the printers, the filament types and the spools.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/printers.h"

namespace {

std::vector<tavlo::Record> docs(std::string_view text) {
  std::vector<tavlo::Record> out;
  tavlo::Record list = tavlo::Record::parse(text, nullptr, false);
  if (list.is_array()) {
    for (auto& d : list) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; ++i) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    parts.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  parts.push_back(in);
  auto printers = docs(parts[0]);
  std::vector<Record> types = parts.size() > 1 ? docs(parts[1]) : std::vector<Record>{};
  std::vector<Record> spools = parts.size() > 2 ? docs(parts[2]) : std::vector<Record>{};
  // The whole input as the development list, then split as the account gives it.
  auto dev = buildPrinterList(docs(std::string_view(reinterpret_cast<const char*>(data), size)), {}, {});
  auto list = buildPrinterList(printers, types, spools);
  for (const auto& p : list) (void)p.Key();
  for (const auto& p : dev) (void)p.Key();
  return 0;
}
