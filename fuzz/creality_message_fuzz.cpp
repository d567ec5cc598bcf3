// Creality printer messages as they come off the WebSocket, one text per input line, fed in order
// to one monitor: the merge of status and filament-system slots, the job's grams, the event
// detection (job ends, pauses, run-outs, spool changes) and the summary and live-job records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "devices/creality/creality_monitor.h"
#include "counting_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  static fuzz::CountingSink sink;
  PrinterInfo p;
  p.ID = "printer-1";
  p.Name = "K2";
  p.Kind = "creality";
  p.IP = "192.0.2.1";
  auto m = std::make_shared<CrealityMonitor>(p, &sink);
  m->SetConnectedForTest(true);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t nl = in.find('\n');
    m->OnTextForTest(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  (void)m->Summary().dump(-1, ' ', false, Record::error_handler_t::replace);
  m->Stop();
  return 0;
}
