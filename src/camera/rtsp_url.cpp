#include "camera/rtsp_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tavlo {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool hostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string RtspUrl::Text() const {
  std::string out = Tls ? "rtsps://" : "rtsp://";
  if (Host.find(':') != std::string::npos) {
    out += "[" + Host + "]";
  } else {
    out += Host;
  }
  out += ":" + std::to_string(Port) + Path;
  return out;
}

std::optional<RtspUrl> parseRtspUrl(std::string_view text) {
  if (text.empty() || text.size() > kMaxRtspUrl) return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return std::nullopt;
  }
  RtspUrl u;
  if (startsWithNoCase(text, "rtsps://")) {
    u.Tls = true;
    text.remove_prefix(8);
  } else if (startsWithNoCase(text, "rtsp://")) {
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const size_t slash = text.find_first_of("/?");
  std::string_view authority = text.substr(0, slash);
  u.Path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  if (u.Path.front() == '?') u.Path.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view host = authority.substr(1, close - 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return std::nullopt;
    }
    u.Host = std::string(host);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostChar)) return std::nullopt;
    u.Host = std::string(host);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  u.Port = u.Tls ? 322 : 554;
  if (!port.empty()) {
    unsigned v = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (err != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) return std::nullopt;
    u.Port = static_cast<uint16_t>(v);
  }
  return u;
}

std::optional<RtspUrl> resolveControl(const RtspUrl& base, std::string_view control) {
  if (control.empty() || control == "*") return base;
  if (startsWithNoCase(control, "rtsp://") || startsWithNoCase(control, "rtsps://")) {
    auto abs = parseRtspUrl(control);
    if (!abs || !abs->SameOrigin(base)) return std::nullopt;
    return abs;
  }
  // Another scheme in a relative reference is no RTSP address.
  if (auto colon = control.find(':'); colon != std::string_view::npos && control.find('/') > colon) return std::nullopt;
  std::string path = base.Path;
  if (control.front() == '/') {
    path = std::string(control);
  } else {
    if (!path.ends_with('/')) path += '/';
    path += control;
  }
  return parseRtspUrl(RtspUrl{base.Tls, base.Host, base.Port, path}.Text());
}

}  // namespace tavlo
