#include "camera/rtsp_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace tavlo {

namespace {

// RTSP's white space around header values: spaces and tabs only.
std::string_view trimLws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool textLine(std::string_view line) {
  return std::none_of(line.begin(), line.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

}  // namespace

std::optional<std::string_view> RtspMessage::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (asciiEqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> RtspMessage::AllHeaders(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : Headers) {
    if (asciiEqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void RtspReader::compact() {
  if (start_ == 0) return;
  if (start_ == end_) {
    start_ = end_ = 0;
    return;
  }
  // Only when what was handed out takes more room than what waits: each byte moves a bounded
  // number of times.
  if (start_ < end_ - start_ && end_ + kReadChunk <= buf_.size()) return;
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

std::span<char> RtspReader::Space() {
  compact();
  if (buf_.size() < end_ + kReadChunk) buf_.resize(end_ + kReadChunk);
  return {buf_.data() + end_, kReadChunk};
}

void RtspReader::Commit(size_t n) { end_ += std::min(n, buf_.size() - end_); }

void RtspReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> room = Space();
    size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

RtspReader::Kind RtspReader::bad(std::string why) {
  if (why_.empty()) why_ = std::move(why);
  return Kind::kBad;
}

RtspReader::Kind RtspReader::Next() {
  if (!why_.empty()) return Kind::kBad;
  // Empty lines between messages are allowed (RFC 2326 15.1 lets a client send them; cameras do).
  while (!haveHead_ && start_ < end_ && (buf_[start_] == '\r' || buf_[start_] == '\n')) {
    ++start_;
    scanned_ = 0;
  }
  if (start_ == end_) return Kind::kMore;
  const char first = buf_[start_];
  if (!haveHead_ && first == '$') {
    if (end_ - start_ < 4) return Kind::kMore;
    const size_t len = static_cast<size_t>(static_cast<uint8_t>(buf_[start_ + 2])) << 8 |
                       static_cast<uint8_t>(buf_[start_ + 3]);
    if (end_ - start_ < 4 + len) return Kind::kMore;
    channel_ = static_cast<uint8_t>(buf_[start_ + 1]);
    frame_ = std::string_view(buf_.data() + start_ + 4, len);
    start_ += 4 + len;
    return Kind::kFrame;
  }
  if (!haveHead_ && (first < 'A' || first > 'Z')) return bad("unexpected byte");
  return message();
}

RtspReader::Kind RtspReader::message() {
  if (!haveHead_) {
    // The end of the head: an empty line. Only the part not yet searched is looked at.
    const size_t avail = end_ - start_;
    const size_t limit = std::min(avail, kMaxHead);
    std::string_view window(buf_.data() + start_, limit);
    size_t headEnd = std::string_view::npos;
    // An end of head may have begun up to three bytes before what is new ("\r\n\r" | "\n").
    size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    for (size_t at = window.find('\n', from); at != std::string_view::npos; at = window.find('\n', at + 1)) {
      if (at + 1 < window.size() && window[at + 1] == '\n') {
        headEnd = at + 2;
        break;
      }
      if (at + 2 < window.size() && window[at + 1] == '\r' && window[at + 2] == '\n') {
        headEnd = at + 3;
        break;
      }
    }
    if (headEnd == std::string_view::npos) {
      // Lines are checked for length as they come, not only once the head is whole.
      size_t lineStart = window.rfind('\n');
      lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
      if (window.size() - lineStart > kMaxLine) return bad("line too long");
      if (avail >= kMaxHead) return bad("head too long");
      scanned_ = window.size();
      return Kind::kMore;
    }
    scanned_ = 0;

    msg_ = RtspMessage{};
    std::string_view head = window.substr(0, headEnd);
    bool firstLine = true;
    while (!head.empty()) {
      size_t nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      head.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > kMaxLine) return bad("line too long");
      if (line.empty()) break;
      if (!textLine(line)) return bad("control character");
      if (firstLine) {
        firstLine = false;
        if (line.starts_with("RTSP/")) {
          // RTSP/1.0 200 OK
          if (line.size() < 12 || line.substr(0, 7) != "RTSP/1." || line[8] != ' ' ||
              !std::isdigit(static_cast<unsigned char>(line[7]))) {
            return bad("bad status line");
          }
          int status = 0;
          auto digits = line.substr(9, 3);
          auto [end, err] = std::from_chars(digits.data(), digits.data() + 3, status);
          if (err != std::errc() || end != digits.data() + 3 || status < 100 || status > 599) {
            return bad("bad status line");
          }
          if (line.size() > 12 && line[12] != ' ') return bad("bad status line");
          msg_.Status = status;
          msg_.Reason = std::string(line.size() > 13 ? line.substr(13) : std::string_view());
        } else {
          // METHOD target RTSP/1.0
          auto sp1 = line.find(' ');
          auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
          if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("RTSP/1.")) {
            return bad("bad request line");
          }
          auto method = line.substr(0, sp1);
          if (method.empty() || !std::all_of(method.begin(), method.end(), tokenChar)) return bad("bad request line");
          msg_.Method = std::string(method);
          msg_.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        }
        continue;
      }
      if (line.front() == ' ' || line.front() == '\t') {
        // A folded header goes on the one before it.
        if (msg_.Headers.empty()) return bad("bad header");
        std::string& v = msg_.Headers.back().second;
        v += ' ';
        v += trimLws(line);
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return bad("bad header");
      auto name = line.substr(0, colon);
      if (!std::all_of(name.begin(), name.end(), tokenChar)) return bad("bad header");
      if (msg_.Headers.size() >= kMaxHeaders) return bad("too many headers");
      msg_.Headers.emplace_back(std::string(name), std::string(trimLws(line.substr(colon + 1))));
    }

    size_t body = 0;
    bool seen = false;
    for (auto v : msg_.AllHeaders("Content-Length")) {
      size_t n = 0;
      auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || err != std::errc() || end != v.data() + v.size()) return bad("bad Content-Length");
      if (seen && n != body) return bad("bad Content-Length");
      if (n > kMaxBody) return bad("body too long");
      body = n;
      seen = true;
    }
    haveHead_ = true;
    headLen_ = headEnd;
    bodyLen_ = body;
  }
  if (end_ - start_ < headLen_ + bodyLen_) return Kind::kMore;
  msg_.Body.assign(buf_.data() + start_ + headLen_, bodyLen_);
  start_ += headLen_ + bodyLen_;
  haveHead_ = false;
  return Kind::kMessage;
}

}  // namespace tavlo
