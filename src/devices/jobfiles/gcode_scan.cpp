#include "devices/jobfiles/gcode_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "devices/jobfiles/decimal.h"

namespace tavlo {
namespace {

// 1.75 mm filament: cross-section in cm² (π × 0.0875²) and PLA's density in g/cm³.
constexpr double kFilamentAreaCm2 = 0.024052818754046853;
constexpr double kFilamentDensity = 1.24;
constexpr int kMaxTools = 64;

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    auto semi = s.find(';');
    out.emplace_back(s.substr(0, semi));
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
  return out;
}

// One chunk's bit masks: bit i of `nl` is set when byte i is "\n", of `ex` when it is "E" or ";".
// Built 16 bytes at a time, so finding a line's end or its E word is a bit scan, not a byte loop.
struct ChunkMasks {
  std::vector<uint64_t> Nl, Ex;

  // (Re)builds the masks of bytes [from rounded down to 64, to); `buf` is readable up to the next
  // multiple of 64 past `to`.
  void Build(const char* buf, size_t from, size_t to) {
    size_t words = (to + 63) / 64;
    if (Nl.size() < words) {
      Nl.resize(words);
      Ex.resize(words);
    }
    for (size_t w = from / 64; w < words; ++w) {
      const char* p = buf + w * 64;
#if defined(__SSE2__)
      const __m128i cnl = _mm_set1_epi8('\n'), ce = _mm_set1_epi8('E'), cs = _mm_set1_epi8(';');
      uint64_t n = 0, x = 0;
      for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        n |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cnl))))
             << (16 * k);
        x |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(
                 _mm_or_si128(_mm_cmpeq_epi8(v, ce), _mm_cmpeq_epi8(v, cs)))))
             << (16 * k);
      }
#else
      uint64_t n = 0, x = 0;
      for (int i = 0; i < 64; ++i) {
        n |= static_cast<uint64_t>(p[i] == '\n') << i;
        x |= static_cast<uint64_t>(p[i] == 'E' || p[i] == ';') << i;
      }
#endif
      Nl[w] = n;
      Ex[w] = x;
    }
  }

  // The first set bit in [from, to), or `to`.
  static size_t Next(const std::vector<uint64_t>& bits, size_t from, size_t to) {
    if (from >= to) return to;
    size_t w = from / 64;
    uint64_t m = bits[w] & (~uint64_t{0} << (from % 64));
    for (;;) {
      if (m) {
        size_t i = w * 64 + static_cast<size_t>(std::countr_zero(m));
        return i < to ? i : to;
      }
      if (++w * 64 >= to) return to;
      m = bits[w];
    }
  }
};

// One job file's filament use, with the running state of a G-code scan.
class GcodeScanner {
 public:
  void Line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) return;
    if (l.front() == ';') {
      if (l.size() > 2 && l[1] == ' ' && (l[2] == 't' || l[2] == 'f')) header(l);
      return;
    }
    if (const void* semi = std::memchr(l.data(), ';', l.size())) {
      l = l.substr(0, static_cast<const char*>(semi) - l.data());
    }
    // Most lines of a job are moves written plainly ("G1 X.. Y.. E.."): find the E word directly.
    if (l.size() >= 3 && l[0] == 'G' && l[1] >= '0' && l[1] <= '3' && l[2] == ' ') {
      double e;
      if (moveE(l, e)) extrude(e);
      return;
    }
    l = trim(l);
    if (l.empty()) return;
    switch (l.front()) {
      case 'G':
        if (l.size() >= 3 && l[1] >= '0' && l[1] <= '3' && l[2] == ' ') {
          if (auto e = gcodeArg(l, 'E')) extrude(*e);
        } else if (l.starts_with("G92")) {
          if (auto e = gcodeArg(l, 'E')) lastE_ = *e;
        }
        break;
      case 'T':
        if (auto t = parseInt(l.substr(1)); t && *t >= 0 && *t < kMaxTools) tool_ = static_cast<int>(*t);
        break;
      case 'M':
        if (l == "M82") relative_ = false;
        else if (l == "M83") relative_ = true;
        break;
      default:
        break;
    }
  }

  // The line [s, e) of `b`, where b[e] is its "\n". Plain moves ("G1 X.. E..") are read straight
  // from the masks; anything else goes through line().
  void LineAt(const char* b, size_t s, size_t e, const ChunkMasks& m) {
    if (e - s < 3 || b[s] != 'G' || static_cast<unsigned char>(b[s + 1] - '0') > 3 || b[s + 2] != ' ') {
      Line(std::string_view(b + s, e - s));
      return;
    }
    // The first "E" that begins a word of at least two characters, unless a comment comes first.
    for (size_t q = s + 3;; ++q) {
      q = ChunkMasks::Next(m.Ex, q, e);
      if (q == e || b[q] == ';') return;
      const char after = b[q + 1];  // at most the "\n"
      if (!isBlank(b[q - 1]) || isBlank(after) || after == ';') continue;
      double v;
      if (wordNumber(b + q + 1, v)) extrude(v);
      return;
    }
  }

  GcodeStats Finish() {
    for (int t = 0; t < kMaxTools; ++t) {
      if (used_[t]) stats_.EPerTool[t] = e_[t];
    }
    return std::move(stats_);
  }

 private:
  // gcodeArg(l, 'E') for a line that begins with "Gn " and has no comment left.
  static bool moveE(std::string_view l, double& out) {
    const char* p = l.data() + 3;
    const char* end = l.data() + l.size();
    for (;;) {
      auto* q = static_cast<const char*>(std::memchr(p, 'E', static_cast<size_t>(end - p)));
      if (!q) return false;
      p = q + 1;
      if (!isBlank(q[-1]) || p == end || isBlank(*p)) continue;
      const char* w = p;
      while (w != end && !isBlank(*w)) ++w;
      std::string_view word(p, static_cast<size_t>(w - p));
      if (fastDecimal(word, out)) return true;
      auto v = parseNumber(word);
      if (v) out = *v;
      return v.has_value();
    }
  }

  // The number that makes up the word at `p`, which ends at a blank or ";" (a "\n" follows at the
  // latest). Plain decimals are read in the same pass; anything else by parseNumber.
  static bool wordNumber(const char* p, double& out) {
    static constexpr double kInvPow10[] = {1e0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7, 1e-8,
                                           1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16};
    const char* w = p;
    const bool neg = *w == '-';
    w += neg;
    const char* digitsFrom = w;
    uint64_t m = 0;
    while (static_cast<unsigned char>(*w - '0') <= 9) m = m * 10 + static_cast<uint64_t>(*w++ - '0');
    size_t digits = static_cast<size_t>(w - digitsFrom);
    size_t frac = 0;
    if (*w == '.') {
      const char* f = ++w;
      while (static_cast<unsigned char>(*w - '0') <= 9) m = m * 10 + static_cast<uint64_t>(*w++ - '0');
      frac = static_cast<size_t>(w - f);
      digits += frac;
    }
    if ((isBlank(*w) || *w == ';') && digits > 0 && digits <= 15) {
      double v = static_cast<double>(m) * kInvPow10[frac];
      out = neg ? -v : v;
      return true;
    }
    while (!isBlank(*w) && *w != ';') ++w;
    auto v = parseNumber(std::string_view(p, static_cast<size_t>(w - p)));
    if (v) out = *v;
    return v.has_value();
  }

  void extrude(double e) {
    e_[tool_] += relative_ ? e : e - lastE_;
    used_[tool_] = true;
    lastE_ = e;
  }

  void header(std::string_view l) {
    static constexpr std::string_view kWeight = "; total filament weight [g]";
    static constexpr std::string_view kColour = "; filament_colour =";
    static constexpr std::string_view kType = "; filament_type =";
    if (l.starts_with(kWeight)) {
      auto sep = l.find_last_of(":=");
      if (sep == std::string_view::npos) return;
      stats_.TotalG = parseNumber(trim(l.substr(sep + 1))).value_or(0);
    } else if (l.starts_with(kColour)) {
      stats_.Colours = splitList(trim(l.substr(kColour.size())));
    } else if (l.starts_with(kType)) {
      stats_.Types = splitList(trim(l.substr(kType.size())));
    }
  }

  GcodeStats stats_;
  std::array<double, kMaxTools> e_{};
  std::array<bool, kMaxTools> used_{};
  int tool_ = 0;
  bool relative_ = true;
  double lastE_ = 0;
};

double wholePart(double v) { return std::trunc(v); }

}  // namespace

std::optional<double> gcodeArg(std::string_view line, char letter) {
  size_t i = 0, n = line.size();
  auto skipBlank = [&] {
    while (i < n && isBlank(line[i])) ++i;
  };
  auto word = [&] {
    size_t b = i;
    while (i < n && !isBlank(line[i])) ++i;
    return line.substr(b, i - b);
  };
  skipBlank();
  word();  // the command itself
  for (;;) {
    skipBlank();
    if (i >= n) return std::nullopt;
    std::string_view w = word();
    if (w.size() >= 2 && w.front() == letter) return parseNumber(w.substr(1));
  }
}

Result<GcodeStats> parseGcode(ByteSource& in) {
  GcodeScanner scan;
  // Lines are handled in place; only a partial line is carried over, so memory stays at the
  // chunk size plus the longest line (at most 4 MiB). The pad lets the masks read whole blocks.
  constexpr size_t kChunk = 256 * 1024;
  constexpr size_t kPad = 64;
  size_t cap = kChunk;
  std::vector<char> buf(cap + kPad);
  ChunkMasks masks;
  size_t have = 0;        // bytes carried over: the start of a line
  size_t masked = 0;      // bytes at the start whose masks are still right
  size_t searchFrom = 0;  // no "\n" before this
  for (;;) {
    if (have == cap) {
      if (cap >= kGcodeLineLimit) return scan.Finish();  // a line longer than the limit
      cap = std::min(cap * 2, kGcodeLineLimit);
      buf.resize(cap + kPad);
    }
    auto n = in.Read(buf.data() + have, cap - have);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const size_t len = have + *n;
    masks.Build(buf.data(), masked, len);
    const char* b = buf.data();
    size_t pos = 0;
    for (size_t nl = ChunkMasks::Next(masks.Nl, searchFrom, len); nl < len;
         nl = ChunkMasks::Next(masks.Nl, pos, len)) {
      scan.LineAt(b, pos, nl, masks);
      pos = nl + 1;
    }
    have = len - pos;
    if (pos != 0 && have > 0) std::memmove(buf.data(), b + pos, have);
    masked = pos == 0 ? len : 0;  // moved bytes need new masks
    searchFrom = have;
    if (have < kChunk && cap > kChunk) {
      cap = kChunk;
      buf.resize(cap + kPad);
      buf.shrink_to_fit();
    }
  }
  if (have > 0) scan.Line(std::string_view(buf.data(), have));
  return scan.Finish();
}

std::optional<SliceInfo> toSliceInfo(const GcodeStats& stats) {
  double sum = 0;
  for (const auto& [tool, e] : stats.EPerTool) {
    if (e > 0) sum += e;
  }
  if (!(sum > 0) || !std::isfinite(sum)) return std::nullopt;
  SliceInfo info;
  info.TotalGrams = stats.TotalG > 0 ? stats.TotalG : sum / 10 * kFilamentAreaCm2 * kFilamentDensity;
  for (const auto& [tool, e] : stats.EPerTool) {
    if (!(e > 0)) continue;
    double share = e * info.TotalGrams / sum;
    if (share < 0.05) continue;
    SliceFilament f;
    f.Index = tool + 1;
    f.Grams = wholePart(share * 100 + 0.5) / 100;
    f.Meters = wholePart(e / 10 + 0.5) / 100;
    if (static_cast<size_t>(tool) < stats.Colours.size()) f.ColorHex = trim(stats.Colours[tool]);
    if (static_cast<size_t>(tool) < stats.Types.size()) f.Material = trim(stats.Types[tool]);
    info.Filaments.push_back(std::move(f));
  }
  if (info.Filaments.empty()) return std::nullopt;
  return info;
}

}  // namespace tavlo
