// The G-code scan, fed the way a network stream arrives: in pieces of random sizes. The first
// input bytes choose the piece sizes; the rest is the G-code. The fastest path this processor has
// must give the same bits as the plain line-by-line reading.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "devices/jobfiles/gcode_scan.h"

namespace {

using namespace tavlo;

// Gives at most the next piece size per read; a zero size reads one byte.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string_view body, std::vector<size_t> pieces) : body_(body), pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (body_.empty() || n == 0) return size_t{0};
    size_t want = pieces_.empty() ? body_.size() : std::max<size_t>(1, pieces_[next_++ % pieces_.size()]);
    size_t k = std::min({want, n, body_.size()});
    std::memcpy(buf, body_.data(), k);
    body_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view body_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
};

bool sameBits(const GcodeStats& a, const GcodeStats& b) {
  auto same = [](double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); };
  if (!same(a.TotalG, b.TotalG) || a.Colours != b.Colours || a.Types != b.Types ||
      a.EPerTool.size() != b.EPerTool.size()) {
    return false;
  }
  for (auto i = a.EPerTool.begin(), j = b.EPerTool.begin(); i != a.EPerTool.end(); ++i, ++j) {
    if (i->first != j->first || !same(i->second, j->second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  if (size < 1) return 0;
  size_t count = std::min<size_t>(data[0] % 8, size - 1);
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) pieces.push_back(size_t{data[1 + i]} * 17 + 1);
  std::string_view body(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);
  PieceSource src(body, pieces);
  auto stats = parseGcode(src);
  PieceSource again(body, pieces);
  auto byLine = parseGcode(again, GcodeScanPath::kLines);
  if (stats.has_value() != byLine.has_value() || (stats && !sameBits(*stats, *byLine))) std::abort();
  if (stats) {
    if (auto info = toSliceInfo(*stats)) {
      (void)sliceInfoRecord(*info).dump(-1, ' ', false, Record::error_handler_t::replace);
    }
  }
  return 0;
}
