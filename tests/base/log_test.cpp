/*
 * Checks what ends up in the log, from masking to the file on disk. Messages go through logf to a
 * file and to stderr, and the tests compare the two texts. The target set by setupLogAt is shared
 * by the whole process, so a test that uses logf first points it into its own temporary folder.
 * Rotation is tested on RotatingWriter directly, with exact byte counts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "base/log.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {
// Real-looking values, assembled at run time so no credential-like literal sits in the source.
const std::string kJWT = std::string("eyJhbGciOiJSUzI1NiIsImtpZCI6IjEyMyJ9") + "." +
                         "eyJ1c2VyX2lkIjoiYWJjIiwiZW1haWwiOiJ4QHkuY28ifQ" + "." + "c2lnbmF0dXJlLWJ5dGVz";
const std::string kRefreshNew = std::string("AMf-") + "vBxAbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-aB";
const std::string kRefreshOld = std::string("AE") + std::string(70, 'q') + "Z9";
}  // namespace

TEST(Redact, MasksEveryRule) {
  struct Case {
    std::string In, Want;
  };
  // A value that follows a known key becomes ***, while a token found without such a key becomes
  // <jeton>; idToken=kJWT fits both and the key wins. Whole strings are compared, so quotes,
  // spacing and the text after a secret must survive, as "&y=1" does. Mail addresses keep their
  // domain.
  const Case cases[] = {
      {"refresh_token=" + kRefreshNew, "refresh_token=***"},
      {"token: " + kRefreshOld + " ok", "token: *** ok"},
      {"got " + kRefreshNew + " back", "got <jeton> back"},
      {"old " + kRefreshOld, "old <jeton>"},
      {"GET /x?auth=" + kJWT + "&y=1", "GET /x?auth=<jeton>&y=1"},
      {R"({"value":")" + kJWT + R"("})", R"({"value":"<jeton>"})"},
      {"idToken=" + kJWT, "idToken=***"},
      {"Giriş: ayse.yilmaz+3d@mail.example.com.tr oldu", "Giriş: ***@mail.example.com.tr oldu"},
      {R"({"email":"x","password":"hunter22","n":1})", R"({"email":"x","password":"***","n":1})"},
      {"access_code='12345678'", "access_code='***'"},
      {"AccessCode = 8765abcd, next", "AccessCode = ***, next"},
      {R"({"TOKEN" : "abc"})", R"({"TOKEN" : "***"})"},
      {"Yazıcı bağlandı: 192.168.1.20", "Yazıcı bağlandı: 192.168.1.20"},
      {"short eyJhbGciOi.abc.def stays", "short eyJhbGciOi.abc.def stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.In), c.Want) << c.In;
}

TEST(Log, LinesCarryDateAndAreMasked) {
  TempDir tmp;
  setupLogAt(tmp / "tavlo.log");
  testing::internal::CaptureStderr();
  logf("Giriş yapıldı: %s %s", "kim@example.org", ("refresh_token=" + kRefreshNew).c_str());
  // This message brings its own newline. If logf added another, the empty line would fail the date
  // pattern and make n 3.
  logf("satır sonu zaten var\n");
  std::string err = testing::internal::GetCapturedStderr();
  std::string text = readFile(tmp / "tavlo.log");
  EXPECT_EQ(err, text);
  EXPECT_EQ(text.find("kim@"), std::string::npos);
  EXPECT_EQ(text.find(kRefreshNew), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << line;
  }
  EXPECT_EQ(n, 2);
  EXPECT_NE(text.find("Giriş yapıldı: ***@example.org refresh_token=***\n"), std::string::npos) << text;
}

TEST(Log, RotatesAfterTheLimit) {
  TempDir tmp;
  std::string path = tmp / "tavlo.log";
  RotatingWriter w(path);
  std::string chunk(100000, 'a');
  chunk.back() = '\n';
  // 2,000,001 bytes in total: the line that crosses the limit still goes into the old file.
  for (int i = 0; i < 20; ++i) w.Write(chunk);
  w.Write("b\n");
  // Twenty chunks make exactly 2,000,000 bytes, which does not rotate yet. "b\n" makes 2,000,002,
  // and the move to ".1" waits for the next Write.
  EXPECT_EQ(std::filesystem::file_size(path), 2000002u);
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  w.Write("last line\n");
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), 2000002u);
  EXPECT_EQ(readFile(path), "last line\n");
  // An older ".1" is replaced at the next rotation.
  for (int i = 0; i < 20; ++i) w.Write(chunk);
  w.Write("x\n");
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), 10u + 20u * 100000u);
  EXPECT_EQ(readFile(path), "x\n");
}

TEST(Log, ExistingLogCountsTowardTheLimit) {
  TempDir tmp;
  std::string path = tmp / "tavlo.log";
  // Only 14 bytes are written below, so a writer that counted from zero instead of from the file's
  // size would not rotate here. The first write still joins the old file.
  writeFile(path, std::string(2000001, 'o'));
  RotatingWriter w(path);
  w.Write("one more\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  w.Write("next\n");
  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_EQ(readFile(path), "next\n");
}

TEST(Log, UnwritableFolderLogsNothingAnywhere) {
  TempDir tmp;
  // A regular file stands where the folder should be, so opening the log fails even for root, whom
  // permission bits would not stop.
  writeFile(tmp / "afile", "");
  setupLogAt(tmp / "afile/tavlo.log");
  testing::internal::CaptureStderr();
  logf("kaybolur");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// What a peer sends (a printer's file name, a relay's refusal) cannot start a line of its own or
// reach the terminal: the message stays one line, and ordinary text, Turkish included, is kept.
TEST(Log, PeerTextCannotForgeLines) {
  TempDir tmp;
  setupLogAt(tmp / "tavlo.log");
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"a.gcode\n2026/01/01 00:00:00 Giriş yapıldı", "a.gcode\\n2026/01/01 00:00:00 Giriş yapıldı"},
      {"x\r\n\x1b[2J\x1b]0;t\x07", "x\\r\\n\\x1B[2J\\x1B]0;t\\x07"},
      {"bs\b\b\b\bvt\v ff\f", "bs\\x08\\x08\\x08\\x08vt\\x0B ff\\x0C"},
      {"c1 \xC2\x9B"
       "31m del \x7F ls \xE2\x80\xA8",
       "c1 \\u009B31m del \\x7F ls \\u2028"},
      {"legacy \xFC\xE7 \xC3", "legacy \\xFC\\xE7 \\xC3"},
      {"Kırmızı PLA\tçıktı ✓", "Kırmızı PLA\tçıktı ✓"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) logf("Yazıcı: %.*s", int(c.In.size()), c.In.data());
  std::string err = testing::internal::GetCapturedStderr();
  std::string text = readFile(tmp / "tavlo.log");
  EXPECT_EQ(err, text);
  std::istringstream lines(text);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    // A forged line would make more lines than cases; stopping here keeps cases[i] in range.
    ASSERT_LT(i, std::size(cases)) << line;
    // The date, the time and the space after each take 20 characters.
    EXPECT_EQ(line.substr(20), "Yazıcı: " + cases[i].Want);
    ++i;
  }
  EXPECT_EQ(i, std::size(cases));
}
