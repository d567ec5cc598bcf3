// Standard Base64 as the camera signalling uses it: the answer is taken as Base64 only when it
// decodes strictly, else as plain text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "camera/base64.h"

using namespace tavlo;

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {R"({"sdp":"v=0","type":"offer"})", "eyJzZHAiOiJ2PTAiLCJ0eXBlIjoib2ZmZXIifQ=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.In), c.Want) << c.In;
    EXPECT_EQ(base64Decode(c.Want), c.In) << c.Want;
  }
}

TEST(Base64, DecodesOnlyWhatIsStrictlyBase64) {
  struct Case {
    const char* In;
    std::optional<std::string> Want;
  };
  const Case cases[] = {
      {"Zm9v\r\nYg==", "foob"},                  // line breaks are skipped
      {R"({"type":"answer","sdp":"v=0"})", std::nullopt},  // plain JSON is not Base64
      {"Zm9vYg", std::nullopt},                  // padding missing
      {"Zm9=vYg=", std::nullopt},                // padding inside
      {"Zm9v Yg==", std::nullopt},               // a space
      {"Zm-_", std::nullopt},                    // the URL alphabet
      {"Zh==", std::nullopt},                    // bits after the last byte
      {"Zm9vYg===", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.In), c.Want) << c.In;
  }
}
