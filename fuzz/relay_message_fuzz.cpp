// What the relay service sends: the answer to "auth" and the phone's requests. A request taken
// must carry what its handler reads, and the command result built from its id must serialise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/record.h"
#include "remote/relay_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parseRelayAuthAnswer(in);
  RelayRequest r = parseRelayRequest(in);
  switch (r.What) {
    case RelayRequest::Kind::kCommand: {
      Record res{{"t", "cmdResult"}, {"id", r.Id}, {"status", "failed"}, {"error", r.Action + r.PrinterId}};
      if (res.dump(-1, ' ', false, Record::error_handler_t::replace).empty()) std::abort();
      break;
    }
    case RelayRequest::Kind::kCamera:
    case RelayRequest::Kind::kReload:
      if (!r.Id.empty() || !r.Action.empty()) std::abort();
      break;
    case RelayRequest::Kind::kNone:
      if (!r.Id.empty() || !r.PrinterId.empty()) std::abort();
      break;
  }
  return 0;
}
