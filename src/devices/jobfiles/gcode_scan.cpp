#include "devices/jobfiles/gcode_scan.h"

// Vector instructions past SSE2 are chosen at run time (target attributes), so one build runs on
// any x86-64.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && defined(__GNUC__)
#define TAVLO_GCODE_X86 1
#include <immintrin.h>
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

// Bit masks of a buffer, one 64-bit word per 64 bytes: bit i of `nl` is set when byte i is "\n",
// of `ex` when it is "E" or ";". Finding a line's end or its E word is then a bit scan, not a byte
// loop. Each builder fills words [w0, w1) and may read the buffer up to byte 64 * w1.
using MaskBuilder = void (*)(const char* buf, size_t w0, size_t w1, uint64_t* nl, uint64_t* ex);

void buildMasksScalar(const char* buf, size_t w0, size_t w1, uint64_t* nl, uint64_t* ex) {
  for (size_t w = w0; w < w1; ++w) {
    const char* p = buf + w * 64;
    uint64_t n = 0, x = 0;
    for (int i = 0; i < 64; ++i) {
      n |= static_cast<uint64_t>(p[i] == '\n') << i;
      x |= static_cast<uint64_t>(p[i] == 'E' || p[i] == ';') << i;
    }
    nl[w] = n;
    ex[w] = x;
  }
}

#if defined(TAVLO_GCODE_X86)
void buildMasksSse2(const char* buf, size_t w0, size_t w1, uint64_t* nl, uint64_t* ex) {
  const __m128i cnl = _mm_set1_epi8('\n'), ce = _mm_set1_epi8('E'), cs = _mm_set1_epi8(';');
  for (size_t w = w0; w < w1; ++w) {
    const char* p = buf + w * 64;
    uint64_t n = 0, x = 0;
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      n |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cnl))))
           << (16 * k);
      x |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(
               _mm_or_si128(_mm_cmpeq_epi8(v, ce), _mm_cmpeq_epi8(v, cs)))))
           << (16 * k);
    }
    nl[w] = n;
    ex[w] = x;
  }
}

__attribute__((target("avx2"))) void buildMasksAvx2(const char* buf, size_t w0, size_t w1, uint64_t* nl,
                                                    uint64_t* ex) {
  const __m256i cnl = _mm256_set1_epi8('\n'), ce = _mm256_set1_epi8('E'), cs = _mm256_set1_epi8(';');
  for (size_t w = w0; w < w1; ++w) {
    const char* p = buf + w * 64;
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const auto nlLo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, cnl)));
    const auto nlHi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, cnl)));
    const auto exLo = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(lo, ce), _mm256_cmpeq_epi8(lo, cs))));
    const auto exHi = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(hi, ce), _mm256_cmpeq_epi8(hi, cs))));
    nl[w] = nlLo | static_cast<uint64_t>(nlHi) << 32;
    ex[w] = exLo | static_cast<uint64_t>(exHi) << 32;
  }
}

__attribute__((target("avx512f,avx512bw"))) void buildMasksAvx512(const char* buf, size_t w0, size_t w1,
                                                                 uint64_t* nl, uint64_t* ex) {
  const __m512i cnl = _mm512_set1_epi8('\n'), ce = _mm512_set1_epi8('E'), cs = _mm512_set1_epi8(';');
  for (size_t w = w0; w < w1; ++w) {
    __m512i v = _mm512_loadu_si512(buf + w * 64);
    nl[w] = _mm512_cmpeq_epi8_mask(v, cnl);
    ex[w] = _mm512_cmpeq_epi8_mask(v, ce) | _mm512_cmpeq_epi8_mask(v, cs);
  }
}
#endif

bool cpuHas(GcodeScanPath path) {
  switch (path) {
    case GcodeScanPath::kAuto:
    case GcodeScanPath::kLines:
    case GcodeScanPath::kScalar:
      return true;
#if defined(TAVLO_GCODE_X86)
    case GcodeScanPath::kSse2:
      return true;
    case GcodeScanPath::kAvx2:
      return __builtin_cpu_supports("avx2");
    case GcodeScanPath::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    default:
      return false;
  }
}

// The builder for `path`; Auto and paths this processor lacks take the widest it has.
MaskBuilder maskBuilder(GcodeScanPath path) {
  if (!cpuHas(path)) path = GcodeScanPath::kAuto;
#if defined(TAVLO_GCODE_X86)
  if (path == GcodeScanPath::kAuto) {
    path = cpuHas(GcodeScanPath::kAvx512) ? GcodeScanPath::kAvx512
           : cpuHas(GcodeScanPath::kAvx2) ? GcodeScanPath::kAvx2
                                         : GcodeScanPath::kSse2;
  }
  switch (path) {
    case GcodeScanPath::kSse2: return buildMasksSse2;
    case GcodeScanPath::kAvx2: return buildMasksAvx2;
    case GcodeScanPath::kAvx512: return buildMasksAvx512;
    default: break;
  }
#endif
  return buildMasksScalar;
}

// The 64 mask bits from bit `at` on (the word after at / 64 must exist).
inline uint64_t maskWindow(const uint64_t* bits, size_t at) {
  const size_t w = at / 64;
  const unsigned sh = at % 64;
  return (bits[w] >> sh) | ((bits[w + 1] << 1) << (63 - sh));
}

// One job file's filament use, with the running state of a G-code scan.
class GcodeScanner {
 public:
  explicit GcodeScanner(bool vectorNumbers) : vectorNumbers_(vectorNumbers) {}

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

  // The line [s, e) of `b`, where b[e] is its "\n" and `ex` the E/";" mask of `b` (with a word
  // to spare). Plain moves ("G1 X.. E..") are read straight from the mask and comments that are
  // not header lines skipped; anything else goes through Line().
  void LineAt(const char* b, size_t s, size_t e, const uint64_t* ex) {
    // The "\n" at b[e] ends every test below that would look past the line.
    if (b[s] != 'G' || static_cast<unsigned char>(b[s + 1] - '0') > 3 || b[s + 2] != ' ') {
      if (b[s] == ';') {
        if (b[s + 1] == ' ' && (b[s + 2] == 't' || b[s + 2] == 'f')) Line(std::string_view(b + s, e - s));
      } else if (b[s] != '\n') {
        Line(std::string_view(b + s, e - s));
      }
      return;
    }
    // The first "E" that begins a word of at least two characters, unless a comment comes first.
    for (size_t from = s + 3; from < e;) {
      const uint64_t m = maskWindow(ex, from);
      if (m == 0) {
        from += 64;
        continue;
      }
      const size_t q = from + static_cast<size_t>(std::countr_zero(m));
      if (q >= e || b[q] == ';') return;
      const char after = b[q + 1];  // at most the "\n"
      if (!isBlank(b[q - 1]) || isBlank(after) || after == ';') {
        from = q + 1;
        continue;
      }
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
  bool wordNumber(const char* p, double& out) const {
#if defined(TAVLO_GCODE_X86)
    if (vectorNumbers_ && wordNumberSse2(p, out)) return true;
#endif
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

#if defined(TAVLO_GCODE_X86)
  // wordNumber's common case from one 16-byte load, without a loop per digit (whose varying
  // length costs a mispredicted branch per number): at most 8 digits either side of the point,
  // the word's end within the 16 bytes. The same arithmetic, so the same bits; false when it does
  // not apply. Reads up to 26 bytes from `p`.
  static bool wordNumberSse2(const char* p, double& out) {
    static constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto bits = [](__m128i x) { return static_cast<uint32_t>(_mm_movemask_epi8(x)); };
    const uint32_t digit =
        bits(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('9' + 1), v)));
    const uint32_t dot = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    // Blank (space, \t \n \v \f \r) or ";".
    const uint32_t end = bits(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8(';'))),
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('\t' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('\r' + 1), v))));
    const uint32_t stop = ~digit;  // bit 16 and up set: a run of digits ends by byte 16
    const unsigned neg = p[0] == '-';
    const unsigned whole = static_cast<unsigned>(std::countr_zero(stop >> neg));
    unsigned at = neg + whole;
    const unsigned point = (dot >> at) & 1;
    const unsigned frac = point ? static_cast<unsigned>(std::countr_zero(stop >> (at + 1))) : 0;
    at += point + frac;
    // `end` has no bit 16, so a word that runs past the 16 bytes fails here.
    if (whole > 8 || frac > 8 || whole + frac == 0 || whole + frac > 15 || !((end >> at) & 1)) return false;
    const uint64_t m = digits8(p + neg, whole) * kPow10[frac] + digits8(p + neg + whole + 1, frac);
    const double d = static_cast<double>(static_cast<int64_t>(m)) * kInvPow10[frac];  // m < 10^15
    // The sign set without a branch: retractions come and go too irregularly to predict.
    out = std::bit_cast<double>(std::bit_cast<uint64_t>(d) | uint64_t{neg} << 63);
    return true;
  }

  // The value of the first n (at most 8) digits at p, all eight bytes read at once.
  static uint64_t digits8(const char* p, unsigned n) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    x -= 0x3030303030303030;  // a borrow only runs into later bytes, which the shift drops
    x = n == 0 ? 0 : x << (64 - 8 * n);  // the digits last, zeros before them
    x = x * 10 + (x >> 8);
    x = ((x & 0x000000FF000000FF) * (100 + (1000000ULL << 32)) +
         ((x >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32))) >>
        32;
    return static_cast<uint32_t>(x);
  }
#endif

  static constexpr double kInvPow10[] = {1e0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7, 1e-8,
                                         1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16};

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
  bool vectorNumbers_ = false;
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

bool gcodeScanPathAvailable(GcodeScanPath path) { return cpuHas(path); }

Result<GcodeStats> parseGcode(ByteSource& in, GcodeScanPath path) {
  const bool byLine = path == GcodeScanPath::kLines;
  const MaskBuilder build = maskBuilder(path);
  GcodeScanner scan(!byLine && build != buildMasksScalar);
  // Lines are handled in place; only a partial line is carried over, so memory stays at the
  // chunk size plus the longest line (at most 4 MiB). The pad lets the masks read whole blocks
  // and numbers be read 16 bytes at a time.
  constexpr size_t kChunk = 256 * 1024;
  constexpr size_t kPad = 64;
  size_t cap = kChunk;
  std::vector<char> buf(cap + kPad);
  std::vector<uint64_t> nlBits, exBits;
  size_t have = 0;        // bytes carried over: the start of a line
  size_t masked = 0;      // bytes at the start whose masks are still right
  size_t searchFrom = 0;  // no "\n" before this (the carried partial line)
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
    const char* b = buf.data();
    size_t pos = 0;
    if (byLine) {
      for (size_t from = searchFrom;;) {
        const auto* nl = static_cast<const char*>(std::memchr(b + from, '\n', len - from));
        if (!nl) break;
        const size_t e = static_cast<size_t>(nl - b);
        scan.Line(std::string_view(b + pos, e - pos));
        pos = from = e + 1;
      }
    } else {
      const size_t words = (len + 63) / 64;
      if (nlBits.size() < words + 1) {
        nlBits.resize(words + 1);  // the spare word lets maskWindow read past the last one
        exBits.resize(words + 1);
      }
      build(b, masked / 64, words, nlBits.data(), exBits.data());
      if (len % 64) nlBits[words - 1] &= ~uint64_t{0} >> (64 - len % 64);  // no line ends past the data
      // Each line ends at a set bit of the "\n" mask; word by word, not a search per line.
      for (size_t w = searchFrom / 64; w < words; ++w) {
        for (uint64_t bits = nlBits[w]; bits; bits &= bits - 1) {
          const size_t nl = w * 64 + static_cast<size_t>(std::countr_zero(bits));
          scan.LineAt(b, pos, nl, exBits.data());
          pos = nl + 1;
        }
      }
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
