// An FTP server's control stream: lines taken out of what arrived, multi-line replies read to
// their last line, and each reply read as a PASV answer and as a transfer's opening answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devices/jobfiles/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  // NOLINT(readability-identifier-naming)
  std::string buf(reinterpret_cast<const char*>(data), size);
  while (auto line = tavlo::takeReplyLine(buf)) {
    if (tavlo::continuesReply(*line)) continue;
    if (auto port = tavlo::pasvPort(*line)) {
      if (*port == 0) __builtin_trap();  // a port of 0 is never a data port
    }
    (void)tavlo::announcedSize(*line);
  }
  return 0;
}
