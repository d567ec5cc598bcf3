#include "devices/jobfiles/ftp_reply.h"

#include <re2/re2.h>

#include <charconv>

namespace tavlo {

std::optional<std::string> takeReplyLine(std::string& buf) {
  size_t nl = buf.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buf.substr(0, nl);
  buf.erase(0, nl + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

bool continuesReply(std::string_view line) { return line.size() >= 4 && line[3] == '-'; }

std::optional<uint16_t> pasvPort(std::string_view reply) {
  static const RE2 kPasvRe(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
  std::string n[6];
  if (!reply.starts_with("227") ||
      !RE2::PartialMatch(reply, kPasvRe, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5])) {
    return std::nullopt;
  }
  unsigned hi = 0, lo = 0;
  auto okNum = [](const std::string& s, unsigned& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && v <= 255;
  };
  if (!okNum(n[4], hi) || !okNum(n[5], lo) || hi * 256 + lo == 0) return std::nullopt;
  return static_cast<uint16_t>(hi * 256 + lo);
}

size_t announcedSize(std::string_view reply) {
  auto open = reply.rfind('(');
  if (open == std::string_view::npos) return 0;
  std::string_view rest = reply.substr(open + 1);
  size_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || std::string_view(p, static_cast<size_t>(rest.data() + rest.size() - p)).substr(0, 6) != " bytes") {
    return 0;
  }
  return v;
}

}  // namespace tavlo
