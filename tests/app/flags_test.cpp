// Command-line flags: the accepted forms, usage and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/entry.h"

using namespace tavlo;

TEST(Flags, FormsAndExitCodes) {
  struct Case {
    std::vector<std::string> Args;
    int ExitCode;
    bool NoTray, Open;
  };
  // ExitCode -1 marks a command line that parsed, and only those cases have their flags compared;
  // 0 is the help request and 2 a bad flag or value. A bare boolean flag does not take the next
  // word as its value, so in "-open later -bogus" the word "later" ends the flags and "-bogus" is
  // no error.
  const Case cases[] = {
      {{"hub"}, -1, false, false},
      {{"hub", "-no-tray"}, -1, true, false},
      {{"hub", "--no-tray", "--open"}, -1, true, true},
      {{"hub", "-open=true", "-no-tray=false"}, -1, false, true},
      {{"hub", "--open=0", "-no-tray=T"}, -1, true, false},
      {{"hub", "-open", "later", "-bogus"}, -1, false, true},  // arguments after the flags are ignored
      {{"hub", "--", "-bogus"}, -1, false, false},
      {{"hub", "-h"}, 0, false, false},
      {{"hub", "--help"}, 0, false, false},
      {{"hub", "-bogus"}, 2, false, false},
      {{"hub", "-open=maybe"}, 2, false, false},
      {{"hub", "---open"}, 2, false, false},
  };
  for (const auto& c : cases) {
    FlagParse r = parseFlags(c.Args);
    std::string joined;
    for (auto& a : c.Args) joined += a + " ";
    EXPECT_EQ(r.ExitCode, c.ExitCode) << joined;
    // Help and errors both carry the usage text, so cases with 0 and 2 check the message instead.
    if (c.ExitCode < 0) {
      EXPECT_EQ(r.Flags.NoTray, c.NoTray) << joined;
      EXPECT_EQ(r.Flags.Open, c.Open) << joined;
    } else {
      EXPECT_NE(r.Message.find("-no-tray\n    \tgörev çubuğu simgesi olmadan çalış"), std::string::npos);
      EXPECT_NE(r.Message.find("-open\n    \taçılışta paneli tarayıcıda aç"), std::string::npos);
    }
  }
}
