#include "camera/sdp_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "camera/base64.h"

namespace tavlo {

namespace {

bool startsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int> payloadType(std::string_view s) {
  int v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || err != std::errc() || end != s.data() + s.size() || v < 0 || v > 127) return std::nullopt;
  return v;
}

// One m= section: its formats and the attributes the reader looks at.
struct Media {
  std::vector<int> Formats;
  std::string Control;
  std::vector<std::pair<int, std::string>> Rtpmap;  // payload type, encoding name
  std::vector<std::pair<int, std::string>> Fmtp;    // payload type, parameters
};

std::vector<std::string> decodeSets(std::string_view params) {
  std::vector<std::string> out;
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params.remove_prefix(semi == std::string_view::npos ? params.size() : semi + 1);
    constexpr std::string_view kKey = "sprop-parameter-sets=";
    if (!startsNoCase(p, kKey)) continue;
    p.remove_prefix(kKey.size());
    while (!p.empty()) {
      auto comma = p.find(',');
      if (auto unit = base64Decode(trim(p.substr(0, comma))); unit && !unit->empty()) out.push_back(std::move(*unit));
      if (comma == std::string_view::npos) break;
      p.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

std::optional<SdpH264> findH264(std::string_view sdp) {
  std::string sessionControl;
  std::vector<Media> medias;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp.remove_prefix(nl == std::string_view::npos ? sdp.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      // m=video 0 RTP/AVP 96 97
      Media m;
      std::string_view rest = value;
      for (int field = 0; !rest.empty(); ++field) {
        auto sp = rest.find(' ');
        std::string_view f = rest.substr(0, sp);
        rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
        if (field >= 3) {
          if (auto pt = payloadType(f)) m.Formats.push_back(*pt);
        }
      }
      medias.push_back(std::move(m));
      continue;
    }
    if (line[0] != 'a') continue;
    if (startsNoCase(value, "control:")) {
      std::string c(trim(value.substr(8)));
      if (medias.empty()) {
        sessionControl = std::move(c);
      } else {
        medias.back().Control = std::move(c);
      }
      continue;
    }
    if (medias.empty()) continue;
    const bool rtpmap = startsNoCase(value, "rtpmap:");
    const bool fmtp = startsNoCase(value, "fmtp:");
    if (!rtpmap && !fmtp) continue;
    value.remove_prefix(rtpmap ? 7 : 5);
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) continue;
    auto pt = payloadType(value.substr(0, sp));
    if (!pt) continue;
    std::string rest(trim(value.substr(sp + 1)));
    (rtpmap ? medias.back().Rtpmap : medias.back().Fmtp).emplace_back(*pt, std::move(rest));
  }

  for (const Media& m : medias) {
    for (const auto& [pt, encoding] : m.Rtpmap) {
      if (!startsNoCase(encoding, "H264/")) continue;
      if (std::find(m.Formats.begin(), m.Formats.end(), pt) == m.Formats.end()) continue;
      SdpH264 found;
      found.PayloadType = pt;
      found.Control = m.Control;
      found.SessionControl = sessionControl;
      for (const auto& [fpt, params] : m.Fmtp) {
        if (fpt == pt) {
          found.ParameterSets = decodeSets(params);
          break;
        }
      }
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace tavlo
