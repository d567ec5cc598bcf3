#include "base/log.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/platform.h"

namespace tavlo {
namespace {

struct Rule {
  std::unique_ptr<RE2> Re;
  std::string Rewrite;  // RE2 form: \1, \2
};

const std::vector<Rule>& rules() {
  // "eyJ" is what base64 makes of `{"` and a lowercase letter: the start of every compact
  // signed token, whose header is a JSON object with a lowercase first key.
  // Never destroyed, like the log below: pool threads may still log while the process exits.
  static const std::vector<Rule>* const kRules = [] {
    auto* r = new std::vector<Rule>();
    auto add = [&](const char* pattern, const char* rewrite) {
      r->push_back(Rule{std::make_unique<RE2>(pattern), rewrite});
    };
    add(R"(eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{5,})", "<jeton>");
    // Refresh tokens of the identity service: "AMf-" + base64, or the older "AE" + base64.
    add(R"(AMf-[A-Za-z0-9_\-]{20,}|AE[A-Za-z0-9_\-]{60,})", "<jeton>");
    add(R"([A-Za-z0-9._%+\-]+@([A-Za-z0-9.\-]+\.[A-Za-z]{2,}))", R"(***@\1)");
    add(R"re((?i)(access_?code|password|refresh_token|idToken|token)(["']?\s*[:=]\s*["']?)([^"',\s}]+))re",
        R"(\1\2***)");
    return r;
  }();
  return *kRules;
}

struct LogTarget {
  Mutex Mu;
  // Replaced by setupLogAt (tests and tools); a line being written keeps the old one alive.
  std::shared_ptr<RotatingWriter> Writer GUARDED_BY(Mu);
};

// Never destroyed: work on the runtime's pools (which is never stopped either) may still log
// while the process exits and static objects are being destroyed.
LogTarget& logTarget() {
  static LogTarget* const kTarget = new LogTarget();
  return *kTarget;
}

std::shared_ptr<RotatingWriter> writer() {
  LogTarget& t = logTarget();
  MutexLock lock(t.Mu);
  if (!t.Writer) t.Writer = std::make_shared<RotatingWriter>(dataDir() + "/tavlo.log");
  return t.Writer;
}

// Decodes one UTF-8 sequence at s[i]: its length, or 0 when the bytes there are not valid UTF-8.
size_t utf8Length(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t c = 0;
  if (b < 0x80) return *cp = b, 1;
  if (b >= 0xC2 && b <= 0xDF) n = 2, c = b & 0x1Fu;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, c = b & 0x0Fu;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, c = b & 0x07u;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0u) != 0x80u) return 0;
    c = (c << 6) | (cb & 0x3Fu);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = utf8Length(text, i, &cp);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(static_cast<unsigned char>(text[i])));
      out += buf;
      ++i;
      continue;
    }
    if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += '\t';
    else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(cp));
      out += buf;
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      // C1 controls (a terminal may read U+009B as CSI) and the Unicode line breaks.
      std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(cp));
      out += buf;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string redact(std::string_view text) {
  std::string out(text);
  for (const Rule& rule : rules()) RE2::GlobalReplace(&out, *rule.Re, rule.Rewrite);
  return out;
}

RotatingWriter::RotatingWriter(std::string path) : path_(std::move(path)) {}

RotatingWriter::~RotatingWriter() {
  if (f_) std::fclose(f_);
}

size_t RotatingWriter::Write(std::string_view p) {
  MutexLock lock(mu_);
  std::string masked = redact(p);
  std::string note;
  if (f_ && size_ > kRotateBytes && std::chrono::steady_clock::now() >= rotateAgain_) {
    std::fclose(f_);
    f_ = nullptr;
    std::string why;
    if (replaceFile(path_, path_ + ".1", &why)) {
      rotateFailing_ = false;
    } else {
      // Another program holds the log (each try waits for it a while): the log goes on in the
      // same file, says so once, and the rotation is tried again later.
      rotateAgain_ = std::chrono::steady_clock::now() + kRotateRetryAfter;
      if (!std::exchange(rotateFailing_, true)) {
        note = formatLocalTime(SysClock::now(), "%Y/%m/%d %H:%M:%S ") + "Günlük dosyası döndürülemedi: " + why + "\n";
      }
    }
  }
  if (!f_) {
    // Never through a link planted under the log's name (the folder may be shared).
    f_ = openAppendOwnerOnly(path_, &size_);
    if (!f_) return p.size();
  }
  if (!note.empty()) size_ += static_cast<int64_t>(std::fwrite(note.data(), 1, note.size(), f_));
  size_t n = std::fwrite(masked.data(), 1, masked.size(), f_);
  std::fflush(f_);
  size_ += static_cast<int64_t>(n);
  std::fwrite(masked.data(), 1, masked.size(), stderr);
  return p.size();
}

void setupLog() { writer(); }

void setupLogAt(const std::string& path) {
  auto next = std::make_shared<RotatingWriter>(path);
  LogTarget& t = logTarget();
  MutexLock lock(t.Mu);
  t.Writer.swap(next);
  // `next` (the old writer) closes its file after the lock is released, or when its last line is out.
}

void logf(const char* format, ...) {
  constexpr size_t kStampLength = sizeof("2006/01/02 15:04:05 ") - 1;
  std::string stamp = formatLocalTime(SysClock::now(), "%Y/%m/%d %H:%M:%S ");

  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string line = std::move(stamp);
  if (n > 0) {
    size_t at = line.size();
    line.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + at, static_cast<size_t>(n) + 1, format, ap2);
    line.resize(at + static_cast<size_t>(n));
  }
  va_end(ap2);
  // Messages carry what peers send (names, error texts): no peer may start a line of its own or
  // reach the terminal, so the message is one line, whatever it holds.
  std::string_view message(line);
  message.remove_prefix(std::min(message.size(), kStampLength));
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out = line.substr(0, std::min(line.size(), kStampLength));
  out += escapeControls(message);
  out.push_back('\n');
  writer()->Write(out);
}

}  // namespace tavlo
