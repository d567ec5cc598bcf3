// Reading text from outside that is not well-formed UTF-8: what counts as ill-formed, and what the
// replaced text looks like (the JSON parser must take it).
#include <gtest/gtest.h>

#include <string>

#include "base/record.h"
#include "base/text.h"

using namespace tavlo;

namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

TEST(Utf8, IllFormedPartsAreReplacedOneEach) {
  struct Case {
    const char* Name;
    std::string In, Want;
  };
  const std::vector<Case> cases = {
      {"ascii", "cube.gcode", "cube.gcode"},
      {"turkish", "kap\xC4\xB1.gcode", "kap\xC4\xB1.gcode"},
      {"four bytes", "\xF0\x9F\x90\xB1", "\xF0\x9F\x90\xB1"},
      {"latin-1 letter", "kap\xFD.gcode", "kap" + kR + ".gcode"},
      {"stray continuation",
       "a\x80"
       "b",
       "a" + kR + "b"},
      {"two stray bytes", "\xBF\xBF", kR + kR},
      {"cut-off sequence at the end", "ab\xE2\x82", "ab" + kR},
      {"cut-off sequence in the middle",
       "\xE2\x82"
       "x",
       kR + "x"},
      {"overlong slash", "\xC0\xAF", kR + kR},
      {"overlong three bytes", "\xE0\x80\xAF", kR + kR + kR},
      {"surrogate", "\xED\xA0\x80", kR + kR + kR},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
      {"F5 never starts a sequence", "\xF5\x80", kR + kR},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaceInvalidUTF8(c.In), c.Want) << c.Name;
    EXPECT_EQ(isValidUTF8(c.In), c.In == c.Want) << c.Name;
    EXPECT_TRUE(isValidUTF8(replaceInvalidUTF8(c.In))) << c.Name;
    // What the JSON parser refused it takes once replaced.
    const std::string doc = "{\"f\":\"" + c.In + "\"}";
    auto parsed = Record::parse(replaceInvalidUTF8(doc), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.Name;
    EXPECT_EQ(parsed["f"], c.Want) << c.Name;
  }
}
