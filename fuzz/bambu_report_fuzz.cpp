// Bambu Lab reports as they come off the report topic, one payload per input line, fed in order
// to one monitor: the merge into the printer's state, the event detection (job ends, pauses,
// warnings, slots), the job and summary records. The job-file analysis is stubbed out (no FTPS).
// After every line the monitor's state must equal a plain merge of every line so far, limited to
// the members the monitor keeps: the monitor remembers the last report (positions, its text) to
// skip work and keeps some members as text, and neither may change the result.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/text.h"
#include "devices/bambu/bambu_monitor.h"
#include "devices/report_merge.h"
#include "counting_sink.h"

namespace {

std::string text(const tavlo::Record& r) { return r.dump(-1, ' ', false, tavlo::Record::error_handler_t::replace); }

tavlo::Record kept(const tavlo::Record& full) {
  tavlo::Record r = tavlo::Record::object();
  for (auto it = full.begin(); it != full.end(); ++it) {
    if (tavlo::BambuMonitor::ReportShape().Keeps(it.key())) r[it.key()] = it.value();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  using namespace tavlo;
  static fuzz::CountingSink sink;
  PrinterInfo p;
  p.ID = "printer-1";
  p.Name = "X1C";
  p.Kind = "bambu";
  p.IP = "192.0.2.1";
  p.Serial = "00M09A000000000";
  BambuOptions opt;
  opt.Fetch = [](const PrinterInfo&, const std::string&, const std::string&) -> std::optional<SliceInfo> {
    SliceInfo s;
    s.TotalGrams = 12.5;
    s.Filaments.push_back({1, "PLA", "FF0000FF", 10, 3.3});
    s.Filaments.push_back({3, "PETG", "00FF00FF", 2.5, 0.8});
    return s;
  };
  auto m = std::make_shared<BambuMonitor>(p, &sink, opt);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static ReportMerger plain;
  Record want = Record::object();
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    m->OnMessageForTest(std::string(line));
    // As the monitor reads a report: one that is not UTF-8 is read again with its bad bytes replaced.
    if (line.size() <= kBambuReportLimit && !plain.MergeMember(line, "print", want) && !isValidUTF8(line)) {
      plain.MergeMember(replaceInvalidUTF8(line), "print", want);
    }
    if (text(m->StateForTest()) != text(kept(want))) __builtin_trap();
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  (void)m->Summary().dump(-1, ' ', false, Record::error_handler_t::replace);
  (void)m->StateForTest();
  m->Stop();
  return 0;
}
