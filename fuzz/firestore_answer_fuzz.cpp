// Document database answers: a read answer's documents ("found" of a batch read, "document" of a
// query), a single document's fields, and the value codec both ways: a decoded record encodes and
// decodes again to itself, unless it holds what the writer changes on purpose (names the service
// refuses, nesting beyond its limit, the timestamp form); then one more round trip changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/firestore_codec.h"

namespace {

std::string text(const tavlo::Record& r) { return r.dump(-1, ' ', false, tavlo::Record::error_handler_t::replace); }

// Whether the writer keeps `v` as it is: no field named "" or "__x__", no one-member
// "__timestamp" map, no list directly in a list, nothing inside 20 maps or lists.
bool keptAsIs(const tavlo::Record& v, int depth = 0) {
  if (!v.is_object() && !v.is_array()) return true;
  if (depth >= 20) return false;
  for (const auto& [k, e] : v.items()) {
    if (v.is_object() && (k.empty() || k.starts_with("__"))) return false;
    if (v.is_array() && e.is_array()) return false;
    if (!keptAsIs(e, depth + 1)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  Record answer = Record::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (answer.is_discarded()) return 0;
  for (const char* key : {"found", "document"}) {
    for (const Record& doc : answerDocuments(answer, key)) {
      (void)doc.dump(-1, ' ', false, Record::error_handler_t::replace);
    }
  }
  Record fields = decodeFields(answer);
  Record again = decodeFields(encodeFields(fields));
  // NaN is the one value that is not equal to itself; dumped, both sides read "null".
  if (keptAsIs(fields) && text(again) != text(fields)) __builtin_trap();
  if (text(decodeFields(encodeFields(again))) != text(again)) __builtin_trap();
  (void)decodeValue(answer);
  (void)encodeValue(answer);
  (void)documentId(getString(answer, "name"));
  return 0;
}
