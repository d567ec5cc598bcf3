// Command-line flags: the accepted forms, usage and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/entry.h"

using namespace tavlo;

TEST(Flags, FormsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool noTray, open;
  };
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
    FlagParse r = parseFlags(c.args);
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exitCode, c.exitCode) << joined;
    if (c.exitCode < 0) {
      EXPECT_EQ(r.flags.noTray, c.noTray) << joined;
      EXPECT_EQ(r.flags.open, c.open) << joined;
    } else {
      EXPECT_NE(r.message.find("-no-tray\n    \tgörev çubuğu simgesi olmadan çalış"), std::string::npos);
      EXPECT_NE(r.message.find("-open\n    \taçılışta paneli tarayıcıda aç"), std::string::npos);
    }
  }
}
