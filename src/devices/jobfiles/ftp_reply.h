// Reading an FTP server's control connection: reply lines out of the bytes received, the end of
// a multi-line reply, the data port of a PASV reply and the size a transfer's opening reply
// announces. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Takes the first whole line (up to and including '\n') out of `buf` and returns it without its
// trailing CR/LF; none (and `buf` unchanged) while no '\n' has arrived.
std::optional<std::string> takeReplyLine(std::string& buf);

// True for a line of a multi-line reply that is not its last ("230-Hello").
bool continuesReply(std::string_view line);

// The data port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply; none when the reply
// is not a 227, names no six numbers, or the port is 0. The address numbers are not used.
std::optional<uint16_t> pasvPort(std::string_view reply);

// The size a "150 ... (N bytes)." reply announces (vsftpd and most servers write it), or 0.
size_t announcedSize(std::string_view reply);

}  // namespace tavlo
