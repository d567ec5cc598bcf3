// The pairing service's answers: the start answer (code, poll token, lifetime) and the poll
// answer (verdict, custom token), and the status record the panel shows for a started code.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  Record answer = pairAnswer(std::string(reinterpret_cast<const char*>(data), size));
  if (!answer.is_object()) __builtin_trap();
  if (auto offer = readPairStart(answer)) {
    if (offer->Code.empty() || offer->PollToken.empty() || offer->Life.count() <= 0) __builtin_trap();
    PairStatus s;
    s.State = "pending";
    s.Code = offer->Code;
    s.ExpiresIn = offer->Life.count();
    (void)s.ToRecord().dump(-1, ' ', false, Record::error_handler_t::replace);
  }
  std::string custom;
  std::string verdict = readPairPoll(answer, custom);
  if (verdict == "approved" && custom.empty()) __builtin_trap();
  return 0;
}
