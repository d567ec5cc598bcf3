#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "core/settings.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

nlohmann::ordered_json readJSON(const std::string& path) { return nlohmann::ordered_json::parse(readFile(path)); }

mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(DataDir, FollowsTheEnvironment) {
  TempDir tmp;
  {
    ScopedEnv data("TAVLO_DATA_DIR", tmp / "explicit");
    EXPECT_EQ(dataDir(), tmp / "explicit");
  }
  ScopedEnv data("TAVLO_DATA_DIR", std::nullopt);
  {
    ScopedEnv local("LOCALAPPDATA", tmp / "local");
    EXPECT_EQ(dataDir(), tmp / "local/VarnitelTavlo");
    EXPECT_EQ(modeOf(tmp / "local/VarnitelTavlo"), 0700u);
  }
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "xdg");
    EXPECT_EQ(dataDir(), tmp / "xdg/VarnitelTavlo");
  }
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", tmp.Path());
  EXPECT_EQ(dataDir(), tmp / ".local/share/VarnitelTavlo");
}

TEST(Settings, FirstStartWritesTheDefaults) {
  TempDir tmp;
  ScopedEnv data("TAVLO_DATA_DIR", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", tmp.Path());
  auto s = loadSettings();
  std::string path = tmp / "VarnitelTavlo/settings.json";
  EXPECT_EQ(s->Path(), path);
  EXPECT_EQ(modeOf(path), 0600u);
  std::string text = readFile(path);
  auto j = readJSON(path);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "uid", "deviceId", "language", "panelHost", "panelPort",
                                            "panelPasswordHash", "pollActiveSeconds", "pollIdleSeconds"}));
  EXPECT_TRUE(std::regex_match(j["deviceId"].get<std::string>(), std::regex("tavlo-[0-9a-f]{12}")));
  EXPECT_EQ(j["language"], "tr");
  EXPECT_EQ(j["panelHost"], "127.0.0.1");
  EXPECT_EQ(j["panelPort"], 8765);
  EXPECT_EQ(j["email"], "");
  // Shortest numbers, two-space indentation, no newline after the closing brace.
  EXPECT_NE(text.find("\n  \"pollActiveSeconds\": 2,\n  \"pollIdleSeconds\": 15\n}"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  // The device id stays across starts.
  EXPECT_EQ(loadSettings()->Get().DeviceId, j["deviceId"].get<std::string>());
}

TEST(Settings, RoundTripKeepsEveryField) {
  TempDir tmp;
  SettingsData d;
  d.Email = "ayse@example.com";
  d.Uid = "u<1>&2";
  d.DeviceId = "tavlo-0123456789ab";
  d.Language = "en";
  d.PanelHost = "0.0.0.0";
  d.PanelPort = 9000;
  d.PanelPasswordHash = "aGFzaA==";
  d.SetupCode = "012345";
  d.PollActiveSeconds = 0.5;
  d.PollIdleSeconds = -1;
  d.DisableRemoteControl = true;
  d.DisableRemoteCamera = true;
  d.SharedPrinters = {"bambu:01P00A1", "bambu:<two>"};
  std::string text = encodeSettings(d);
  EXPECT_NE(text.find(R"("sharedPrinters": ["bambu:01P00A1", "bambu:\u003ctwo\u003e"])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("uid": "u\u003c1\u003e\u00262")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"pollActiveSeconds\": 0.5"), std::string::npos);
  writeFile(tmp / "settings.json", text);
  SettingsData back = loadSettingsFrom(tmp / "settings.json")->Get();
  EXPECT_EQ(encodeSettings(back), text);
  EXPECT_EQ(readFile(tmp / "settings.json"), text);
}

TEST(Settings, EdgeCasesOfTheFile) {
  struct Case {
    const char* Name;
    std::string File;
    std::function<void(const SettingsData&)> Check;
  };
  const Case cases[] = {
      {"string port falls back, other keys kept", R"({"panelPort": "9000", "EMAIL": "a@b.co", "language": "en"})",
       [](const SettingsData& d) {
         EXPECT_EQ(d.PanelPort, 8765);
         EXPECT_EQ(d.Email, "a@b.co");
         EXPECT_EQ(d.Language, "en");
       }},
      {"fractional port is not a port", R"({"panelPort": 80.5})", [](const SettingsData& d) { EXPECT_EQ(d.PanelPort, 8765); }},
      {"negative poll stays, zero becomes default", R"({"pollActiveSeconds": -1, "pollIdleSeconds": 0})",
       [](const SettingsData& d) {
         EXPECT_EQ(d.PollActiveSeconds, -1);
         EXPECT_EQ(d.PollIdleSeconds, 15);
       }},
      {"wrong kinds leave fields empty", R"({"email": 5, "disableRemoteCamera": "yes", "uid": "x"})",
       [](const SettingsData& d) {
         EXPECT_EQ(d.Email, "");
         EXPECT_FALSE(d.DisableRemoteCamera);
         EXPECT_EQ(d.Uid, "x");
       }},
      {"shared printers: texts only, at most 256", [] {
         std::string list;
         for (int i = 0; i < 300; ++i) list += R"("bambu:S)" + std::to_string(i) + R"(",)";
         return R"({"sharedPrinters": [5, "", null, )" + list + R"("last"], "uid": "x"})";
       }(),
       [](const SettingsData& d) {
         ASSERT_EQ(d.SharedPrinters.size(), 256u);
         EXPECT_EQ(d.SharedPrinters.front(), "bambu:S0");
         EXPECT_EQ(d.Uid, "x");
       }},
      {"shared printers of the wrong kind read as none", R"({"sharedPrinters": "bambu:S1"})",
       [](const SettingsData& d) { EXPECT_TRUE(d.SharedPrinters.empty()); }},
      {"truncated file keeps what came before the cut", R"({"email": "a@b.co", "uid": "u1", "language": "e)",
       [](const SettingsData& d) {
         EXPECT_EQ(d.Email, "a@b.co");
         EXPECT_EQ(d.Uid, "u1");
         EXPECT_EQ(d.Language, "tr");
       }},
      {"not JSON gives defaults", "\x01\x02 garbage",
       [](const SettingsData& d) {
         EXPECT_EQ(d.PanelHost, "127.0.0.1");
         EXPECT_EQ(d.SetupCode, "");
       }},
      {"a JSON array gives defaults", R"([{"email": "a@b.co"}])", [](const SettingsData& d) { EXPECT_EQ(d.Email, ""); }},
      {"loopback ::1 makes no setup code", R"({"panelHost": "::1"})",
       [](const SettingsData& d) { EXPECT_EQ(d.SetupCode, ""); }},
      {"LAN host with a password makes no setup code", R"({"panelHost": "0.0.0.0", "panelPasswordHash": "x"})",
       [](const SettingsData& d) { EXPECT_EQ(d.SetupCode, ""); }},
      {"Localhost in capitals is not loopback", R"({"panelHost": "LOCALHOST"})",
       [](const SettingsData& d) { EXPECT_EQ(d.SetupCode.size(), 6u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    writeFile(tmp / "settings.json", c.File);
    auto s = loadSettingsFrom(tmp / "settings.json");
    c.Check(s->Get());
    // The next save always leaves a complete, readable file.
    EXPECT_NO_THROW(readJSON(tmp / "settings.json"));
    EXPECT_EQ(encodeSettings(loadSettingsFrom(tmp / "settings.json")->Get()), encodeSettings(s->Get()));
  }
}

TEST(Settings, SetupCodeIsMadeOnceAndKept) {
  TempDir tmp;
  writeFile(tmp / "settings.json", R"({"panelHost": "0.0.0.0"})");
  std::string code = loadSettingsFrom(tmp / "settings.json")->Get().SetupCode;
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
  EXPECT_EQ(loadSettingsFrom(tmp / "settings.json")->Get().SetupCode, code);
  EXPECT_EQ(readJSON(tmp / "settings.json")["setupCode"], code);
}

TEST(Settings, ConcurrentSavesNeverLeaveAHalfFile) {
  TempDir tmp;
  auto s = loadSettingsFrom(tmp / "settings.json");
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = readFile(tmp / "settings.json");
      if (!nlohmann::json::accept(text)) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        s->Update([&](SettingsData& d) { d.Email = std::string(static_cast<size_t>(100 + (i * 37 + w) % 4000), 'x'); });
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(loadSettingsFrom(tmp / "settings.json")->Get().Email, s->Get().Email);
}

TEST(Settings, DataFolderThatCannotBeMadeGivesDefaults) {
  TempDir tmp;
  writeFile(tmp / "afile", "");
  // Below a regular file no folder can be made, not even by root.
  ScopedEnv data("TAVLO_DATA_DIR", tmp / "afile/data");
  auto s = loadSettings();
  EXPECT_EQ(s->Get().PanelPort, 8765);
  s->Update([](SettingsData& d) { d.Email = "x@example.com"; });
  EXPECT_EQ(s->Get().Email, "x@example.com");
}

TEST(Settings, FailedWriteKeepsTheOldFile) {
  TempDir tmp;
  auto s = loadSettingsFrom(tmp / "settings.json");
  std::string before = readFile(tmp / "settings.json");
  // A directory in the temporary file's place makes the write fail.
  ASSERT_EQ(::mkdir((tmp / "settings.json.tmp").c_str(), 0700), 0);
  s->Update([](SettingsData& d) { d.Email = "new@example.com"; });
  EXPECT_EQ(readFile(tmp / "settings.json"), before);
  EXPECT_EQ(s->Get().Email, "new@example.com");
}
