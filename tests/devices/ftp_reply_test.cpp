// Reading the FTP control connection: reply lines, multi-line replies, PASV ports and announced
// sizes, including what broken or hostile servers write.
#include <gtest/gtest.h>

#include "devices/jobfiles/ftp_reply.h"

namespace tavlo {
namespace {

// The port is the fifth number times 256 plus the sixth, so 195,80 gives 50000 and 255,255 gives
// 65535, the largest port. The address numbers play no part in the result. Brackets are optional,
// but a reply that is not a 227 gives no port even with six numbers in it.
TEST(FtpReply, PasvPort) {
  struct Case {
    const char* Reply;
    std::optional<uint16_t> Want;
  };
  const Case cases[] = {
      {"227 Entering Passive Mode (127,0,0,22,195,80).", 195 * 256 + 80},
      {"227 Entering Passive Mode (10,0,0,1,255,255)", 65535},
      {"227 =192,168,1,5,0,21", 21},                                // no brackets
      {"227 Entering Passive Mode (1,2,3,4,0,0).", std::nullopt},  // port 0
      {"227 Entering Passive Mode (1,2,3,4,256,1).", std::nullopt},
      {"227 Entering Passive Mode (1,2,3,4,1,99999999999999999999).", std::nullopt},
      {"227 Entering Passive Mode (1,2,3,4,5).", std::nullopt},
      {"229 Entering Extended Passive Mode (|||6446|)", std::nullopt},
      {"500 (1,2,3,4,5,6)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pasvPort(c.Reply), c.Want) << c.Reply;
}

// Zero means no usable size: no number, another unit, a reply that breaks off, or a value too big
// for size_t. In the second row the first bracket holds no size, so the search must go on to the
// next.
TEST(FtpReply, AnnouncedSize) {
  struct Case {
    const char* Reply;
    size_t Want;
  };
  const Case cases[] = {
      {"150 Opening BINARY mode data connection for /cache/a.3mf (1253631 bytes).", 1253631},
      {"150 Opening BINARY mode data connection (for you) (12 bytes).", 12},
      {"150 Opening BINARY mode data connection for a.3mf", 0},
      {"150 (12 octets)", 0},
      {"150 (99999999999999999999999 bytes)", 0},  // does not fit: no hint
      {"150 (", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(announcedSize(c.Reply), c.Want) << c.Reply;
}

TEST(FtpReply, LinesAndMultiLineReplies) {
  std::string buf = "220-Welcome\r\n220 ready\r\n230\n331 half";
  std::vector<std::string> lines, finals;
  // Each call removes one whole line from buf, without its CR LF or bare LF, and the loop ends
  // once only an unfinished line is left.
  while (auto l = takeReplyLine(buf)) {
    lines.push_back(*l);
    if (!continuesReply(*l)) finals.push_back(*l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"220-Welcome", "220 ready", "230"}));
  EXPECT_EQ(finals, (std::vector<std::string>{"220 ready", "230"}));
  EXPECT_EQ(buf, "331 half");  // waits for its end
}

}  // namespace
}  // namespace tavlo
