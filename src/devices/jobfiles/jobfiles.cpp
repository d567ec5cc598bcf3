/*
 * Guesses from the job name and job file where a print job's file lies on the printer, fetches it
 * over one FTPS connection per call, and turns G-code or a local file into a SliceInfo. The path
 * builders return candidates in the order they are tried, and the download functions walk that
 * list after dialing and logging in. downloadJob3MF hands back the raw archive bytes, while the
 * G-code route parses the stream during the transfer and keeps only the statistics. analyzeJobFile
 * runs the G-code and slice information parsers on a file on disk.
 */
#include "devices/jobfiles/jobfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <re2/re2.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "devices/jobfiles/decimal.h"

namespace tavlo {

// ---- paths ----

std::vector<std::string> candidatePaths(std::string_view jobName, std::string_view jobFile) {
  std::vector<std::string> names;
  // A name without .3mf yields two guesses, so "Cube" gives Cube.3mf and Cube.gcode.3mf; a blank
  // name adds nothing.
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
    // Both sources can lead to the same name once trimmed; the first position is kept, so no path
    // is requested twice.
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  };
  for (const auto& n : names) {
    push("/cache/" + n);
    push("/" + n);
  }
  return paths;
}

int plateIndex(std::string_view jobFile) {
  static const RE2 kPlateRe(R"(plate_(\d+))");
  std::string digits;
  // Takes the first match anywhere in the text, so "Metadata/plate_3.gcode" gives 3. The bound
  // below also keeps the cast to int in range.
  if (!RE2::PartialMatch(re2::StringPiece(jobFile.data(), jobFile.size()), kPlateRe, &digits)) {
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
    // Comparing with the first entry is enough, since the two built paths differ from each other:
    // "/cache/a.gcode" gives itself and then "/a.gcode".
    if (out.empty() || p != out.front()) out.push_back(std::move(p));
  }
  return out;
}

// ---- downloads ----

std::optional<std::string> downloadJob3MF(const std::string& ip, const std::string& accessCode,
                                          const std::string& jobName, const std::string& jobFile,
                                          const FtpsOptions& opts) {
  auto failed = [&](const Error& e) {
    logf("3MF indirilemedi (%s): %s", ip.c_str(), e.Message.c_str());
    return std::nullopt;
  };
  auto conn = ftpsDial(ip, opts);
  if (!conn) return failed(conn.error());
  auto& c = **conn;
  if (auto l = c.Login(accessCode); !l) return failed(l.error());

  for (const auto& path : candidatePaths(jobName, jobFile)) {
    auto r = c.Transfer("RETR " + path);
    // An error ends the whole search, whereas an empty result counts as a missing file and leads
    // to the next path.
    if (!r) return failed(r.error());
    if (!r->empty()) return std::move(*r);
  }

  // The printer shortens long job names to a prefix and "..."; look for the file in a listing.
  auto dots = jobName.find("...");
  if (dots == std::string::npos || dots < 3) return std::nullopt;
  const std::string prefix = jobName.substr(0, dots);
  for (std::string folder : {"/cache", "/"}) {
    auto listing = c.Transfer("NLST " + folder);
    if (!listing || listing->empty()) continue;
    std::string_view rest = *listing, best;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view name = baseName(trim(rest.substr(0, nl)));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // The longest match wins and a tie keeps the earlier one. best points into listing, so it is
      // valid only within this pass of the folder loop.
      if (asciiLower(name).ends_with(".3mf") && name.starts_with(prefix) && name.size() > best.size()) {
        best = name;
      }
    }
    if (best.empty()) continue;
    // For the root folder this ends up empty, so the request names "/file" and not "//file".
    std::string dir = folder;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    auto r = c.Transfer("RETR " + dir + "/" + std::string(best));
    if (r && !r->empty()) return std::move(*r);
  }
  return std::nullopt;
}

std::optional<SliceInfo> downloadJobGcodeStats(const std::string& ip, const std::string& accessCode,
                                               const std::string& jobFile, const FtpsOptions& opts) {
  // Worked out before dialing, so a job file without candidates costs no connection.
  auto candidates = gcodeCandidates(jobFile);
  if (candidates.empty()) return std::nullopt;
  auto conn = ftpsDial(ip, opts);
  if (!conn) return std::nullopt;
  auto& c = **conn;
  if (!c.Login(accessCode)) return std::nullopt;
  for (const auto& path : candidates) {
    std::optional<GcodeStats> stats;
    auto r = c.Stream("RETR " + path, [&](ByteSource& in) -> Result<void> {
      auto s = parseGcode(in);
      if (!s) return std::unexpected(s.error());
      stats = std::move(*s);
      return {};
    });
    // Only a path that did not open leads to the next candidate; once one opens its outcome is
    // final, even when parsing fails.
    if (!r.Opened) continue;
    if (r.Failure || !stats) return std::nullopt;
    return toSliceInfo(*stats);
  }
  return std::nullopt;
}

// ---- local files ----

Result<SliceInfo> analyzeJobFile(const std::string& path, int plate) {
  std::string l = asciiLower(path);
  bool is3mf = l.ends_with(".3mf"), isGcode = l.ends_with(".gcode");
  if (!is3mf && !isGcode) return fail("dosya .3mf ya da .gcode değil: " + path);
  auto opened = openRegularFile(path);
  if (!opened) return fail(opened.error().Message);
  // Closes the descriptor on every return below, including the error paths.
  struct Closer {
    int Fd;
    ~Closer() { closeFile(Fd); }
  } closer{*opened};
  const int fd = *opened;
  if (isGcode) {
    FdSource src(fd);
    auto stats = parseGcode(src);
    if (!stats) return fail(path + ": " + stats.error().Message);
    auto info = toSliceInfo(*stats);
    if (!info) return fail("G-code içinde ekstrüzyon bulunamadı: " + path);
    return *info;
  }
  // Same bound as a download from a printer.
  std::string data;
  FdSource src(fd);
  char buf[256 * 1024];
  for (;;) {
    auto n = src.Read(buf, sizeof buf);
    if (!n) return fail(path + ": " + n.error().Message);
    if (*n == 0) break;
    data.append(buf, *n);
    // Checked after each append, so data can pass the limit by at most one buffer before the call
    // fails; exactly the limit is accepted.
    if (data.size() > kFtpsFileLimit) return fail("dosya boyut sınırını aşıyor");
  }
  auto info = parseSliceInfo(data, plate);
  if (!info) return fail("3MF içinde bu tabla için dilimleme bilgisi yok: " + path);
  return *info;
}

}  // namespace tavlo
