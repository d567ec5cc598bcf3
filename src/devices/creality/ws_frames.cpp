#include "devices/creality/ws_frames.h"

#include <openssl/sha.h>

#include "base/text.h"

namespace tavlo {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The value of header field `name` (letter case ignored), trimmed; nullopt when absent.
std::optional<std::string_view> field(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && asciiEqualFold(trim(line.substr(0, colon)), name)) {
      return trim(line.substr(colon + 1));
    }
    at = end;
  }
  return std::nullopt;
}

// True when the comma-separated list `value` holds `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (true) {
    const size_t comma = value.find(',');
    if (asciiEqualFold(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

WsParse parseWsFrameHeader(std::string_view data, WsFrameHeader& out, const char** why) {
  if (data.size() < 2) return WsParse::kNeedMore;
  const auto b0 = static_cast<uint8_t>(data[0]);
  const auto b1 = static_cast<uint8_t>(data[1]);
  out.Fin = (b0 & 0x80) != 0;
  out.Opcode = b0 & 0x0F;
  if ((b0 & 0x70) != 0) {
    *why = "reserved bits set in a frame";
    return WsParse::kBad;
  }
  if ((b1 & 0x80) != 0) {
    *why = "masked frame from the server";
    return WsParse::kBad;
  }
  const bool control = (out.Opcode & 0x8) != 0;
  if (out.Opcode != kWsContinuation && out.Opcode != kWsText && out.Opcode != kWsBinary && out.Opcode != kWsClose &&
      out.Opcode != kWsPing && out.Opcode != kWsPong) {
    *why = "unknown frame type";
    return WsParse::kBad;
  }
  const uint8_t len7 = b1 & 0x7F;
  if (control && (!out.Fin || len7 > 125)) {
    *why = "bad control frame";
    return WsParse::kBad;
  }
  size_t header = 2;
  uint64_t length = len7;
  if (len7 == 126) {
    header = 4;
    if (data.size() < header) return WsParse::kNeedMore;
    length = (uint64_t(uint8_t(data[2])) << 8) | uint8_t(data[3]);
  } else if (len7 == 127) {
    header = 10;
    if (data.size() < header) return WsParse::kNeedMore;
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | uint8_t(data[i]);
    if ((length >> 63) != 0) {
      *why = "frame length out of range";
      return WsParse::kBad;
    }
  }
  out.Length = length;
  out.HeaderSize = header;
  return WsParse::kOk;
}

void appendWsClientFrame(std::string& out, uint8_t opcode, std::string_view payload, const uint8_t mask[4]) {
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  const size_t start = out.size();
  out.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ char(mask[i & 3]));
}

std::string wsHandshakeRequest(std::string_view hostHeader, std::string_view key) {
  std::string r = "GET / HTTP/1.1\r\nHost: ";
  r += hostHeader;
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

std::string wsBase64(std::string_view bytes) {
  static constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n =
        (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string wsAcceptKey(std::string_view key) {
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return wsBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::string> wsHandshakeRefusal(std::string_view head, std::string_view key) {
  const size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  const size_t sp = status.find(' ');
  if (!status.starts_with("HTTP/1.") || sp == std::string_view::npos) return "handshake answer is not HTTP";
  std::string_view code = status.substr(sp + 1, 3);
  if (code != "101") return "handshake refused (" + std::string(trim(status.substr(sp + 1)).substr(0, 64)) + ")";
  auto upgrade = field(head, "Upgrade");
  if (!upgrade || !hasToken(*upgrade, "websocket")) return "handshake answer without Upgrade: websocket";
  auto connection = field(head, "Connection");
  if (!connection || !hasToken(*connection, "upgrade")) return "handshake answer without Connection: upgrade";
  auto accept = field(head, "Sec-WebSocket-Accept");
  if (!accept || *accept != wsAcceptKey(key)) return "handshake answer with a wrong Sec-WebSocket-Accept";
  return std::nullopt;
}

}  // namespace tavlo
