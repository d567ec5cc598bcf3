#include "base/log.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <vector>

#include "base/clock.h"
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

}  // namespace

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
  if (f_ && size_ > kRotateBytes) {
    std::fclose(f_);
    f_ = nullptr;
    std::rename(path_.c_str(), (path_ + ".1").c_str());  // a failure is retried at the next write
  }
  if (!f_) {
    // Never through a link planted under the log's name (the folder may be shared).
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return p.size();
    f_ = ::fdopen(fd, "a");
    if (!f_) {
      ::close(fd);
      return p.size();
    }
    struct stat st{};
    size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  }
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
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writer()->Write(line);
}

}  // namespace tavlo
