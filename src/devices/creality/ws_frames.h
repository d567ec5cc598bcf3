// The client side of the WebSocket protocol (RFC 6455) as a Creality printer's session needs it:
// the opening handshake, reading the printer's frames and writing masked frames.
//
// Written here rather than taken from a library because a printer sends file names in legacy
// encodings inside text frames: the protocol says a client must drop such a connection, and a
// printer that keeps sending the name would then never stay connected. A text frame's bytes are
// handed on as they came; the reader of the text replaces what is not UTF-8.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

inline constexpr uint8_t kWsContinuation = 0x0;
inline constexpr uint8_t kWsText = 0x1;
inline constexpr uint8_t kWsBinary = 0x2;
inline constexpr uint8_t kWsClose = 0x8;
inline constexpr uint8_t kWsPing = 0x9;
inline constexpr uint8_t kWsPong = 0xA;

struct WsFrameHeader {
  bool Fin = false;
  uint8_t Opcode = 0;
  uint64_t Length = 0;    // of the payload
  size_t HeaderSize = 0;  // bytes before the payload
};

enum class WsParse { kNeedMore, kOk, kBad };

// Reads the header of the server frame at the start of `data`. kBad (with *why) for what a server
// must not send: reserved bits (no extension is offered), a masked frame, an unknown opcode, a
// fragmented or long control frame, a length beyond 2^63.
WsParse parseWsFrameHeader(std::string_view data, WsFrameHeader& out, const char** why);

// Appends one client frame: FIN set, `opcode`, the payload masked with `mask`.
void appendWsClientFrame(std::string& out, uint8_t opcode, std::string_view payload, const uint8_t mask[4]);

// The opening handshake's request for `key` (the Base64 of 16 random bytes).
std::string wsHandshakeRequest(std::string_view hostHeader, std::string_view key);
// Base64 of the SHA-1 of key + the protocol's GUID: what the server must answer.
std::string wsAcceptKey(std::string_view key);
// Why the head of the server's answer (status line and header fields, up to the blank line) does
// not accept the handshake of `key`; nullopt when it does.
std::optional<std::string> wsHandshakeRefusal(std::string_view head, std::string_view key);

// The Base64 (standard alphabet, padded) of `bytes`.
std::string wsBase64(std::string_view bytes);

}  // namespace tavlo
