#include "devices/jobfiles/jobfiles.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include <re2/re2.h>

#include "base/log.h"
#include "base/text.h"

namespace tavlo {
namespace {

constexpr std::string_view kSliceInfoEntry = "Metadata/slice_info.config";
// 1.75 mm filament: cross-section in cm² (π × 0.0875²) and PLA's density in g/cm³.
constexpr double kFilamentAreaCm2 = 0.024052818754046853;
constexpr double kFilamentDensity = 1.24;
constexpr int kMaxTools = 64;

// "-12.345" and the like with at most 15 digits, the common case in G-code, without the general
// parser: exact digits times the reciprocal power of ten (within one unit in the last place).
inline bool fastDecimal(std::string_view s, double& out) {
  static constexpr double kInvPow10[] = {1e0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7, 1e-8,
                                         1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16};
  const char* p = s.data();
  const char* end = p + s.size();
  bool neg = p != end && *p == '-';
  p += neg;
  uint64_t m = 0;
  const char* digitsFrom = p;
  while (p != end && static_cast<unsigned char>(*p - '0') <= 9) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
  size_t intDigits = static_cast<size_t>(p - digitsFrom);
  size_t frac = 0;
  if (p != end && *p == '.') {
    const char* f = ++p;
    while (p != end && static_cast<unsigned char>(*p - '0') <= 9) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    frac = static_cast<size_t>(p - f);
  }
  if (p != end || intDigits + frac == 0 || intDigits + frac > 15) return false;
  double v = static_cast<double>(m) * kInvPow10[frac];
  out = neg ? -v : v;
  return true;
}

// A finite decimal number, the whole text. Infinities and NaN count as invalid: one of them
// would turn a job's grams into nonsense.
std::optional<double> parseNumber(std::string_view s) {
  if (double v; fastDecimal(s, v)) return v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<long long> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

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
  std::vector<uint64_t> nl, ex;

  // (Re)builds the masks of bytes [from rounded down to 64, to); `buf` is readable up to the next
  // multiple of 64 past `to`.
  void build(const char* buf, size_t from, size_t to) {
    size_t words = (to + 63) / 64;
    if (nl.size() < words) {
      nl.resize(words);
      ex.resize(words);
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
      nl[w] = n;
      ex[w] = x;
    }
  }

  // The first set bit in [from, to), or `to`.
  static size_t next(const std::vector<uint64_t>& bits, size_t from, size_t to) {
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
  void line(std::string_view l) {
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
  void lineAt(const char* b, size_t s, size_t e, const ChunkMasks& m) {
    if (e - s < 3 || b[s] != 'G' || static_cast<unsigned char>(b[s + 1] - '0') > 3 || b[s + 2] != ' ') {
      line(std::string_view(b + s, e - s));
      return;
    }
    // The first "E" that begins a word of at least two characters, unless a comment comes first.
    for (size_t q = s + 3;; ++q) {
      q = ChunkMasks::next(m.ex, q, e);
      if (q == e || b[q] == ';') return;
      const char after = b[q + 1];  // at most the "\n"
      if (!isBlank(b[q - 1]) || isBlank(after) || after == ';') continue;
      double v;
      if (wordNumber(b + q + 1, v)) extrude(v);
      return;
    }
  }

  gcodeStats finish() {
    for (int t = 0; t < kMaxTools; ++t) {
      if (used_[t]) stats_.ePerTool[t] = e_[t];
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
      stats_.totalG = parseNumber(trim(l.substr(sep + 1))).value_or(0);
    } else if (l.starts_with(kColour)) {
      stats_.colours = splitList(trim(l.substr(kColour.size())));
    } else if (l.starts_with(kType)) {
      stats_.types = splitList(trim(l.substr(kType.size())));
    }
  }

  gcodeStats stats_;
  std::array<double, kMaxTools> e_{};
  std::array<bool, kMaxTools> used_{};
  int tool_ = 0;
  bool relative_ = true;
  double lastE_ = 0;
};

double wholePart(double v) { return std::trunc(v); }

// libzip over bytes in memory; closed on scope exit.
struct ZipArchive {
  zip_t* z = nullptr;
  ~ZipArchive() {
    if (z) zip_discard(z);
  }
};

std::optional<std::string> readSliceInfoEntry(std::string_view archive) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    return std::nullopt;
  }
  ZipArchive za;
  za.z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!za.z) {
    zip_source_free(src);
    return std::nullopt;
  }
  zip_int64_t n = zip_get_num_entries(za.z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za.z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || !std::string_view(name).ends_with(kSliceInfoEntry)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.z, static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::nullopt;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kSliceInfoLimit) return std::nullopt;
    zip_file_t* f = zip_fopen_index(za.z, static_cast<zip_uint64_t>(i), 0);
    if (!f) return std::nullopt;
    std::string out;
    char buf[64 * 1024];
    while (out.size() < kSliceInfoLimit) {
      zip_int64_t k = zip_fread(f, buf, std::min<zip_uint64_t>(sizeof buf, kSliceInfoLimit - out.size()));
      if (k <= 0) break;  // end, or a read error: keep what was read
      out.append(buf, static_cast<size_t>(k));
    }
    zip_fclose(f);
    return out;
  }
  return std::nullopt;
}

}  // namespace

// ---- paths ----

std::vector<std::string> candidatePaths(std::string_view jobName, std::string_view jobFile) {
  std::vector<std::string> names;
  auto add = [&](std::string_view n) {
    n = trim(n);
    if (n.empty()) return;
    if (asciiLower(n).ends_with(".3mf")) {
      names.emplace_back(n);
    } else {
      names.push_back(std::string(n) + ".3mf");
      names.push_back(std::string(n) + ".gcode.3mf");
    }
  };
  add(jobName);
  std::string_view base = baseName(jobFile);
  if (!base.empty() && base != jobName && !base.starts_with("plate_")) add(base);
  std::vector<std::string> paths;
  auto push = [&](std::string p) {
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  };
  for (const auto& n : names) {
    push("/cache/" + n);
    push("/" + n);
  }
  return paths;
}

int PlateIndex(std::string_view jobFile) {
  static const RE2 plateRe(R"(plate_(\d+))");
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(jobFile.data(), jobFile.size()), plateRe, &digits)) {
    return -1;
  }
  auto v = parseInt(digits);
  return v && *v <= 1'000'000 ? static_cast<int>(*v) : -1;
}

std::vector<std::string> gcodeCandidates(std::string_view jobFile) {
  std::string_view f = trim(jobFile);
  if (!asciiLower(f).ends_with(".gcode") || f.starts_with("Metadata/")) return {};
  std::vector<std::string> out;
  if (f.starts_with("/")) out.emplace_back(f);
  std::string base(baseName(f));
  for (std::string p : {"/cache/" + base, "/" + base}) {
    if (out.empty() || p != out.front()) out.push_back(std::move(p));
  }
  return out;
}

// ---- downloads ----

std::optional<std::string> DownloadJob3MF(const std::string& ip, const std::string& accessCode,
                                          const std::string& jobName, const std::string& jobFile,
                                          const FtpsOptions& opts) {
  auto failed = [&](const Error& e) {
    logf("3MF indirilemedi (%s): %s", ip.c_str(), e.message.c_str());
    return std::nullopt;
  };
  auto conn = ftpsDial(ip, opts);
  if (!conn) return failed(conn.error());
  auto& c = **conn;
  if (auto l = c.login(accessCode); !l) return failed(l.error());

  for (const auto& path : candidatePaths(jobName, jobFile)) {
    auto r = c.transfer("RETR " + path);
    if (!r) return failed(r.error());
    if (!r->empty()) return std::move(*r);
  }

  // The printer shortens long job names to a prefix and "..."; look for the file in a listing.
  auto dots = jobName.find("...");
  if (dots == std::string::npos || dots < 3) return std::nullopt;
  const std::string prefix = jobName.substr(0, dots);
  for (std::string folder : {"/cache", "/"}) {
    auto listing = c.transfer("NLST " + folder);
    if (!listing || listing->empty()) continue;
    std::string_view rest = *listing, best;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view name = baseName(trim(rest.substr(0, nl)));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (asciiLower(name).ends_with(".3mf") && name.starts_with(prefix) && name.size() > best.size()) {
        best = name;
      }
    }
    if (best.empty()) continue;
    std::string dir = folder;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    auto r = c.transfer("RETR " + dir + "/" + std::string(best));
    if (r && !r->empty()) return std::move(*r);
  }
  return std::nullopt;
}

std::optional<SliceInfo> DownloadJobGcodeStats(const std::string& ip, const std::string& accessCode,
                                               const std::string& jobFile, const FtpsOptions& opts) {
  auto candidates = gcodeCandidates(jobFile);
  if (candidates.empty()) return std::nullopt;
  auto conn = ftpsDial(ip, opts);
  if (!conn) return std::nullopt;
  auto& c = **conn;
  if (!c.login(accessCode)) return std::nullopt;
  for (const auto& path : candidates) {
    std::optional<gcodeStats> stats;
    auto r = c.stream("RETR " + path, [&](ByteSource& in) -> Result<void> {
      auto s = parseGcode(in);
      if (!s) return std::unexpected(s.error());
      stats = std::move(*s);
      return {};
    });
    if (!r.opened) continue;
    if (r.error || !stats) return std::nullopt;
    return toSliceInfo(*stats);
  }
  return std::nullopt;
}

// ---- slice information ----

std::optional<SliceInfo> ParseSliceInfo(std::string_view archive, int plate) {
  auto xml = readSliceInfoEntry(archive);
  if (!xml) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml->data(), xml->size(), pugi::parse_default, pugi::encoding_utf8)) {
    return std::nullopt;
  }
  xml.reset();
  pugi::xml_node root = doc.document_element();
  std::vector<pugi::xml_node> plates;
  for (auto p : root.children("plate")) plates.push_back(p);
  if (plates.empty()) return std::nullopt;

  auto metaIndex = [](pugi::xml_node p) -> std::optional<std::string> {
    std::optional<std::string> v;
    for (auto m : p.children("metadata")) {
      if (std::string_view(m.attribute("key").value()) == "index") {
        v = m.attribute("value").value();
        break;
      }
    }
    return v;
  };
  const std::string want = std::to_string(plate);
  pugi::xml_node chosen;
  for (auto p : plates) {
    for (auto m : p.children("metadata")) {
      if (std::string_view(m.attribute("key").value()) == "index" &&
          want == m.attribute("value").value()) {
        chosen = p;
        break;
      }
    }
  }
  if (!chosen) {
    if ((plate > 0 && plates.size() > 1) || metaIndex(plates.front())) return std::nullopt;
    chosen = plates.front();
  }

  SliceInfo info;
  for (auto m : chosen.children("metadata")) {
    if (std::string_view(m.attribute("key").value()) == "weight") {
      info.TotalGrams = parseNumber(trim(m.attribute("value").value())).value_or(0);
    }
  }
  double sum = 0;
  for (auto f : chosen.children("filament")) {
    double grams = parseNumber(trim(f.attribute("used_g").value())).value_or(0);
    if (!(grams > 0)) continue;
    SliceFilament sf;
    auto id = parseInt(trim(f.attribute("id").value()));
    sf.Index = id && *id >= INT32_MIN && *id <= INT32_MAX ? static_cast<int>(*id) : 0;
    sf.Material = f.attribute("type").value();
    sf.ColorHex = f.attribute("color").value();
    sf.Grams = grams;
    sf.Meters = parseNumber(trim(f.attribute("used_m").value())).value_or(0);
    info.Filaments.push_back(std::move(sf));
    sum += grams;
  }
  if (info.Filaments.empty()) return std::nullopt;
  if (!(info.TotalGrams > 0)) info.TotalGrams = sum;
  return info;
}

// ---- G-code ----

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

Result<gcodeStats> parseGcode(ByteSource& in) {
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
      if (cap >= kGcodeLineLimit) return scan.finish();  // a line longer than the limit
      cap = std::min(cap * 2, kGcodeLineLimit);
      buf.resize(cap + kPad);
    }
    auto n = in.read(buf.data() + have, cap - have);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const size_t len = have + *n;
    masks.build(buf.data(), masked, len);
    const char* b = buf.data();
    size_t pos = 0;
    for (size_t nl = ChunkMasks::next(masks.nl, searchFrom, len); nl < len;
         nl = ChunkMasks::next(masks.nl, pos, len)) {
      scan.lineAt(b, pos, nl, masks);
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
  if (have > 0) scan.line(std::string_view(buf.data(), have));
  return scan.finish();
}

std::optional<SliceInfo> toSliceInfo(const gcodeStats& stats) {
  double sum = 0;
  for (const auto& [tool, e] : stats.ePerTool) {
    if (e > 0) sum += e;
  }
  if (!(sum > 0) || !std::isfinite(sum)) return std::nullopt;
  SliceInfo info;
  info.TotalGrams = stats.totalG > 0 ? stats.totalG : sum / 10 * kFilamentAreaCm2 * kFilamentDensity;
  for (const auto& [tool, e] : stats.ePerTool) {
    if (!(e > 0)) continue;
    double share = e * info.TotalGrams / sum;
    if (share < 0.05) continue;
    SliceFilament f;
    f.Index = tool + 1;
    f.Grams = wholePart(share * 100 + 0.5) / 100;
    f.Meters = wholePart(e / 10 + 0.5) / 100;
    if (static_cast<size_t>(tool) < stats.colours.size()) f.ColorHex = trim(stats.colours[tool]);
    if (static_cast<size_t>(tool) < stats.types.size()) f.Material = trim(stats.types[tool]);
    info.Filaments.push_back(std::move(f));
  }
  if (info.Filaments.empty()) return std::nullopt;
  return info;
}

std::string TrayIDFromMapping(long long v) {
  if (v < 0 || v == 65535) return "";
  if (v == 254 || v == 255) return "ext254";
  if (v <= 253) return std::to_string(v);
  if (v >= 65024 && v <= 65534) return "ext254";
  return std::to_string(v / 256 * 4 + v % 256);
}

// ---- local files ----

Result<size_t> FdSource::read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

Result<size_t> StringSource::read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size());
  std::memcpy(buf, s_.data(), k);
  s_.remove_prefix(k);
  return k;
}

Result<SliceInfo> AnalyzeJobFile(const std::string& path, int plate) {
  std::string l = asciiLower(path);
  bool is3mf = l.ends_with(".3mf"), isGcode = l.ends_with(".gcode");
  if (!is3mf && !isGcode) return fail("dosya .3mf ya da .gcode değil: " + path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (isGcode) {
    FdSource src(fd);
    auto stats = parseGcode(src);
    if (!stats) return fail(path + ": " + stats.error().message);
    auto info = toSliceInfo(*stats);
    if (!info) return fail("G-code içinde ekstrüzyon bulunamadı: " + path);
    return *info;
  }
  // Same bound as a download from a printer.
  std::string data;
  FdSource src(fd);
  char buf[256 * 1024];
  for (;;) {
    auto n = src.read(buf, sizeof buf);
    if (!n) return fail(path + ": " + n.error().message);
    if (*n == 0) break;
    data.append(buf, *n);
    if (data.size() > kFtpsFileLimit) return fail("dosya boyut sınırını aşıyor");
  }
  auto info = ParseSliceInfo(data, plate);
  if (!info) return fail("3MF içinde bu tabla için dilimleme bilgisi yok: " + path);
  return *info;
}

Record SliceInfoRecord(const SliceInfo& s) {
  Record r = Record::object();
  r["totalGrams"] = s.TotalGrams;
  Record list = Record::array();
  for (const auto& f : s.Filaments) {
    list.push_back({{"index", f.Index},
                    {"material", f.Material},
                    {"colorHex", f.ColorHex},
                    {"grams", f.Grams},
                    {"meters", f.Meters}});
  }
  r["filaments"] = std::move(list);
  return r;
}

}  // namespace tavlo
