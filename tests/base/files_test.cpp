// The hub's own files in the data folder: folders made owner-only only when the hub makes them,
// no write or read through a planted link, reads bounded and limited to regular files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using test::ScopedEnv;
using test::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(DataDir, OnlyFoldersItMakesBecomeOwnerOnly) {
  struct Case {
    const char* Name;
    std::vector<std::string> Existing;  // made 0755 before the call
    std::string Dir;
    std::vector<std::pair<std::string, mode_t>> Want;
  };
  const std::vector<Case> cases = {
      {"existing shared folder keeps its mode", {"shared"}, "shared", {{"shared", 0755}}},
      {"missing folder and parents", {}, "a/b/c", {{"a", 0700}, {"a/b", 0700}, {"a/b/c", 0700}}},
      {"existing parent keeps its mode", {"p"}, "p/hub", {{"p", 0755}, {"p/hub", 0700}}},
      {"trailing slash", {"q"}, "q/hub/", {{"q", 0755}, {"q/hub", 0700}}},
  };
  for (const Case& c : cases) {
    TempDir root;
    for (const std::string& e : c.Existing) {
      ASSERT_EQ(::mkdir((root / e).c_str(), 0755), 0);
      ::chmod((root / e).c_str(), 0755);
    }
    ScopedEnv env("TAVLO_DATA_DIR", root / c.Dir);
    EXPECT_EQ(dataDir(), root / c.Dir) << c.Name;
    (void)dataDir();  // a second call changes nothing either
    for (const auto& [dir, mode] : c.Want) EXPECT_EQ(modeOf(root / dir), mode) << c.Name << ": " << dir;
  }
}

// Links planted under the names the hub writes: the target is never written, emptied or created.
TEST(OwnFiles, PlantedLinksAreNeverWrittenThrough) {
  TempDir data, elsewhere;
  const std::string victim = elsewhere / "victim";
  test::writeFile(victim, "someone else's file");
  ::chmod(victim.c_str(), 0644);

  // The temporary name of an atomic write.
  ASSERT_EQ(::symlink(victim.c_str(), (data / "settings.json.tmp").c_str()), 0);
  EXPECT_TRUE(writeFileAtomic(data / "settings.json", "{\"a\":1}", /*durable=*/true));
  EXPECT_EQ(test::readFile(data / "settings.json"), "{\"a\":1}");
  EXPECT_EQ(modeOf(data / "settings.json"), 0600);
  EXPECT_FALSE(exists(data / "settings.json.tmp"));

  // The log: a link to an existing file and a dangling one.
  struct LogCase {
    const char* Name;
    std::string Target;
  };
  for (const LogCase& c : {LogCase{"existing target", victim}, LogCase{"dangling", elsewhere / "made-by-the-log"}}) {
    TempDir logDir;
    ASSERT_EQ(::symlink(c.Target.c_str(), (logDir / "tavlo.log").c_str()), 0);
    setupLogAt(logDir / "tavlo.log");
    logf("a line that must not land behind a link");
    EXPECT_FALSE(exists(elsewhere / "made-by-the-log")) << c.Name;
  }
  setupLogAt(data / "tavlo.log");
  EXPECT_EQ(test::readFile(victim), "someone else's file");
  EXPECT_EQ(modeOf(victim), 0644);
}

TEST(OwnFiles, ReadsAreBoundedAndOnlyOfRegularFiles) {
  TempDir d;
  test::writeFile(d / "small", "12345");
  test::writeFile(d / "big", std::string(200'000, 'x'));
  ASSERT_EQ(::symlink((d / "small").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  ::mkdir((d / "folder").c_str(), 0700);

  struct Case {
    std::string Path;
    size_t Limit;
    std::optional<size_t> Size;  // nullopt: not read
    bool Truncated;
  };
  const std::vector<Case> cases = {
      {d / "small", 100, 5, false},     {d / "small", 5, 5, false},        {d / "small", 4, 4, true},
      {d / "big", 65536, 65536, true},  {d / "big", 200'000, 200'000, false},
      {d / "link", 100, std::nullopt, false},  // a link, even to one of ours
      {d / "fifo", 100, std::nullopt, false},  // returns at once, no writer awaited
      {d / "folder", 100, std::nullopt, false}, {d / "missing", 100, std::nullopt, false},
      {"/dev/zero", 100, std::nullopt, false},
  };
  for (const Case& c : cases) {
    bool cut = true;
    auto got = readFileBounded(c.Path, c.Limit, &cut);
    ASSERT_EQ(got.has_value(), c.Size.has_value()) << c.Path;
    if (got) {
      EXPECT_EQ(got->size(), *c.Size) << c.Path << " limit " << c.Limit;
      EXPECT_EQ(cut, c.Truncated) << c.Path << " limit " << c.Limit;
    }
  }
}

}  // namespace
}  // namespace tavlo
