// The job memory against the real file system: records survive a restart, bursts and repeats are
// folded into few writes, every bound holds, and whatever the file holds never stops a start.
#include "core/job_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

JobMemoryOptions quick() {
  JobMemoryOptions o;
  o.WriteGap = 0ms;
  return o;
}

ino_t inodeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(JobMemory, RecordsSurviveARestartOwnerOnly) {
  TempDir tmp;
  const std::string path = tmp / "jobs_under_way.json";
  const Record job = {{"file", "/usr/data/printer_data/gcodes/küp.gcode"}, {"start", 1764623088}, {"slotMM", {{"0", 12.5}}}};
  {
    JobMemory m(path, quick());
    EXPECT_FALSE(m.Get("creality:192.0.2.7"));
    ASSERT_TRUE(m.Put("creality:192.0.2.7", job));
    ASSERT_TRUE(m.Put("creality:192.0.2.8", {{"file", "b.gcode"}}));
    m.Clear("creality:192.0.2.8");
    m.Clear("creality:never-put");
    EXPECT_EQ(m.Get("creality:192.0.2.7"), job);
    m.WaitWrittenForTest();
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  JobMemory again(path, quick());
  EXPECT_EQ(again.Get("creality:192.0.2.7"), job);
  EXPECT_FALSE(again.Get("creality:192.0.2.8"));
}

TEST(JobMemory, WritesOnlyWhatChangedAndTheLastOfABurst) {
  TempDir tmp;
  const std::string path = tmp / "jobs.json";
  JobMemoryOptions o;
  o.WriteGap = 300ms;
  JobMemory m(path, o);
  for (int mm = 0; mm <= 500; ++mm) ASSERT_TRUE(m.Put("p", {{"usedMM", mm}}));
  m.WaitWrittenForTest();
  // Whatever got written on the way, the file ends with the last record.
  EXPECT_EQ(Record::parse(readFile(path))["printers"]["p"]["usedMM"], 500);

  // The same record again, or a clear of nothing, writes nothing (the file is replaced by a new
  // one at every write).
  const ino_t before = inodeOf(path);
  ASSERT_NE(before, 0u);
  ASSERT_TRUE(m.Put("p", {{"usedMM", 500}}));
  m.Clear("q");
  m.WaitWrittenForTest();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(inodeOf(path), before);

  // A change made while the writer waits out its gap still reaches the file.
  ASSERT_TRUE(m.Put("p", {{"usedMM", 501}}));
  ASSERT_TRUE(m.Put("p", {{"usedMM", 502}}));
  m.WaitWrittenForTest();
  EXPECT_EQ(Record::parse(readFile(path))["printers"]["p"]["usedMM"], 502);
}

TEST(JobMemory, BoundsOfRecordsAndPrinters) {
  TempDir tmp;
  JobMemoryOptions o = quick();
  o.MaxPrinters = 3;
  o.MaxRecordBytes = 100;
  JobMemory m(tmp / "jobs.json", o);
  EXPECT_FALSE(m.Put("big", {{"file", std::string(100, 'x')}}));
  EXPECT_FALSE(m.Get("big"));
  EXPECT_FALSE(m.Put("list", Record::array({1, 2})));
  EXPECT_FALSE(m.Put(std::string(JobMemory::kMaxKeyBytes + 1, 'k'), {{"a", 1}}));
  ASSERT_TRUE(m.Put("a", {{"n", 1}}));
  ASSERT_TRUE(m.Put("b", {{"n", 1}}));
  ASSERT_TRUE(m.Put("c", {{"n", 1}}));
  ASSERT_TRUE(m.Put("a", {{"n", 2}}));  // a is now the newest
  // A refused record leaves the old one in place.
  EXPECT_FALSE(m.Put("b", {{"file", std::string(100, 'x')}}));
  EXPECT_EQ(m.Get("b"), (Record{{"n", 1}}));
  ASSERT_TRUE(m.Put("d", {{"n", 1}}));  // the record put longest ago (b) makes room
  EXPECT_TRUE(m.Get("a"));
  EXPECT_FALSE(m.Get("b"));
  EXPECT_TRUE(m.Get("c"));
  EXPECT_TRUE(m.Get("d"));
  m.WaitWrittenForTest();
  EXPECT_EQ(Record::parse(readFile(tmp / "jobs.json"))["printers"].size(), 3u);
}

TEST(JobMemory, WhateverTheFileHoldsTheHubStarts) {
  struct Case {
    const char* Name;
    std::string Text;
    std::vector<std::string> Kept;
  };
  const std::vector<Case> cases = {
      {"garbage", "\x01\xff not json", {}},
      {"cut short", R"({"printers":{"a":{"file":"x"},"b":{"fi)", {}},
      {"empty", "", {}},
      {"wrong shape", R"({"printers":[{"file":"x"}]})", {}},
      {"a list", R"([1,2,3])", {}},
      {"records that are no objects are skipped", R"({"printers":{"a":{"file":"x"},"b":7,"c":"text","d":null}})", {"a"}},
      {"a record over the bound is skipped", R"({"printers":{"a":{"file":")" + std::string(200, 'x') + R"("},"b":{}}})", {"b"}},
      {"more printers than the bound", R"({"printers":{"a":{},"b":{},"c":{},"d":{},"e":{}}})", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    writeFile(tmp / "jobs.json", c.Text);
    JobMemoryOptions o = quick();
    o.MaxPrinters = 3;
    o.MaxRecordBytes = 100;
    JobMemory m(tmp / "jobs.json", o);
    std::vector<std::string> kept;
    for (const char* k : {"a", "b", "c", "d", "e"}) {
      if (m.Get(k)) kept.push_back(k);
    }
    EXPECT_EQ(kept, c.Kept) << c.Name;
    // And it is written again whole at the next change.
    ASSERT_TRUE(m.Put("z", {{"n", 1}})) << c.Name;
    m.WaitWrittenForTest();
    EXPECT_TRUE(Record::parse(readFile(tmp / "jobs.json"))["printers"].contains("z")) << c.Name;
  }

  // A file larger than any the memory writes is not read at all; a link is not followed.
  TempDir tmp;
  JobMemoryOptions o = quick();
  o.MaxPrinters = 1;
  o.MaxRecordBytes = 10;
  writeFile(tmp / "huge.json", R"({"printers":{"a":{}}})" + std::string(1 << 20, ' '));
  EXPECT_FALSE(JobMemory(tmp / "huge.json", o).Get("a"));
  writeFile(tmp / "elsewhere.json", R"({"printers":{"a":{}}})");
  ASSERT_EQ(::symlink((tmp / "elsewhere.json").c_str(), (tmp / "link.json").c_str()), 0);
  EXPECT_FALSE(JobMemory(tmp / "link.json", o).Get("a"));
}

TEST(JobMemory, AWriteThatFailsKeepsTheRecordsInMemory) {
  TempDir tmp;
  JobMemory m(tmp / "no-such-folder/jobs.json", quick());
  ASSERT_TRUE(m.Put("p", {{"file", "x"}}));
  m.WaitWrittenForTest();
  EXPECT_EQ(m.Get("p"), (Record{{"file", "x"}}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "no-such-folder/jobs.json"));
}

TEST(JobMemory, ManyPrintersAtOnce) {
  TempDir tmp;
  {
    JobMemoryOptions o;
    o.WriteGap = 5ms;
    JobMemory m(tmp / "jobs.json", o);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&m, t] {
        const std::string key = "creality:10.0.0." + std::to_string(t);
        for (int i = 0; i < 300; ++i) {
          m.Put(key, {{"usedMM", i}});
          if (i % 50 == 0) m.Get(key);
        }
        if (t % 2) m.Clear(key);
      });
    }
    for (auto& th : threads) th.join();
  }
  // The destructor wrote the last state of every printer.
  Record doc = Record::parse(readFile(tmp / "jobs.json"));
  EXPECT_EQ(doc["printers"].size(), 4u) << doc.dump();
  for (int t = 0; t < 8; t += 2) EXPECT_EQ(doc["printers"]["creality:10.0.0." + std::to_string(t)]["usedMM"], 299);
}
