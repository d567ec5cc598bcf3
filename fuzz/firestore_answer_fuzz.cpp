// Document database answers: a read answer's documents ("found" of a batch read, "document" of a
// query), a single document's fields, and the value codec both ways (a decoded record encodes
// and decodes again to itself).
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/firestore_codec.h"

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
  if (again.dump(-1, ' ', false, Record::error_handler_t::replace) !=
      fields.dump(-1, ' ', false, Record::error_handler_t::replace)) {
    __builtin_trap();
  }
  (void)decodeValue(answer);
  (void)encodeValue(answer);
  (void)documentId(getString(answer, "name"));
  return 0;
}
