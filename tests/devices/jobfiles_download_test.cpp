// Job files fetched from vsftpd standing in for a printer: the 3MF found by its candidate paths
// or by the listing search for a shortened job name, the G-code fallback, and what is logged.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "devices/jobfiles/jobfiles.h"
#include "support/test_support.h"
#include "support/vsftpd.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using test::kVsftpdAccessCode;

constexpr const char* kAddr = "127.0.0.23";

std::string data(const std::string& name) {
  return test::readFile(test::sourcePath("tests/data/jobfiles/" + name));
}

class JobDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_root = new test::TempDir();
    const auto& r = g_root->Path();
    fs::create_directories(r + "/cache");
    const std::string coin = data("lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf");
    const std::string a1 = data("hzhao_BS2.04_A1mini_TPU_sliceinfo_v2format_gcodePostProcessed.gcode.3mf");
    test::writeFile(r + "/cache/Coin Test.gcode.3mf", coin);
    test::writeFile(r + "/Root Only.3MF", a1);
    // Shortened-name search: two matches in /cache, the longer one is the job.
    test::writeFile(r + "/cache/Very long job_plate.3mf", a1);
    test::writeFile(r + "/cache/Very long job name that was cut.gcode.3mf", coin);
    test::writeFile(r + "/cache/Very long job name.gcode", "G1 E1\n");
    test::writeFile(r + "/cache/job.gcode", data("local_prusaslicer2.5_single_PLA_M82_absoluteE_G92resets.gcode"));
    test::writeFile(r + "/cache/flat.gcode", "; no moves\nG28\n");
    test::writeFile(r + "/cache/Broken.3mf", "not a zip");
    g_server = new test::VsftpdServer(kAddr, r);
  }
  static void TearDownTestSuite() {
    delete g_server;
    delete g_root;
  }
  void SetUp() override {
    ASSERT_TRUE(g_server->Ok()) << g_server->Error();
    setupLogAt(log_ / "tavlo.log");
  }
  std::string logText() { return test::readFile(log_ / "tavlo.log"); }

  static test::TempDir* g_root;
  static test::VsftpdServer* g_server;
  test::TempDir log_;
};

test::TempDir* JobDownload::g_root = nullptr;
test::VsftpdServer* JobDownload::g_server = nullptr;

TEST_F(JobDownload, ArchiveByCandidatePaths) {
  auto coin = downloadJob3MF(kAddr, kVsftpdAccessCode, "Coin Test", "/data/Metadata/plate_1.gcode");
  ASSERT_TRUE(coin) << g_server->Log();
  auto info = parseSliceInfo(*coin, plateIndex("/data/Metadata/plate_1.gcode"));
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->TotalGrams, 38.24);
  EXPECT_EQ(info->Filaments.size(), 4u);

  auto root = downloadJob3MF(kAddr, kVsftpdAccessCode, "Root Only.3MF", "");
  ASSERT_TRUE(root);
  EXPECT_DOUBLE_EQ(parseSliceInfo(*root, 1)->TotalGrams, 0.23);

  // An absent file is not an error and is not logged.
  EXPECT_FALSE(downloadJob3MF(kAddr, kVsftpdAccessCode, "Nowhere", "/data/Metadata/plate_1.gcode"));
  EXPECT_EQ(logText().find("3MF indirilemedi"), std::string::npos) << logText();
}

TEST_F(JobDownload, ShortenedJobNameFoundInTheListing) {
  auto got = downloadJob3MF(kAddr, kVsftpdAccessCode, "Very long job...", "/data/Metadata/plate_1.gcode");
  ASSERT_TRUE(got) << g_server->Log();
  EXPECT_DOUBLE_EQ(parseSliceInfo(*got, 1)->TotalGrams, 38.24);  // the longer name's archive

  // Fewer than three characters before "...", or none: no listing search.
  EXPECT_FALSE(downloadJob3MF(kAddr, kVsftpdAccessCode, "Ve...", ""));
  EXPECT_FALSE(downloadJob3MF(kAddr, kVsftpdAccessCode, "...Very long job", ""));
  EXPECT_FALSE(downloadJob3MF(kAddr, kVsftpdAccessCode, "Nothing like it...", ""));
}

TEST_F(JobDownload, LoginFailureIsLoggedAndGivesNone) {
  EXPECT_FALSE(downloadJob3MF(kAddr, "wrongcode", "Coin Test", ""));
  EXPECT_NE(logText().find(std::string("3MF indirilemedi (") + kAddr + "): FTPS girişi reddedildi"),
            std::string::npos)
      << logText();
  EXPECT_EQ(logText().find("wrongcode"), std::string::npos);
  EXPECT_FALSE(downloadJobGcodeStats(kAddr, "wrongcode", "/sd/job.gcode"));
}

TEST_F(JobDownload, GcodeFallback) {
  // /sd/job.gcode is absent, /cache/job.gcode is tried next.
  auto info = downloadJobGcodeStats(kAddr, kVsftpdAccessCode, "/sd/job.gcode");
  ASSERT_TRUE(info) << g_server->Log();
  EXPECT_NEAR(info->TotalGrams, 2.32, 0.03);
  EXPECT_EQ(info->Filaments.at(0).Material, "PLA");

  EXPECT_FALSE(downloadJobGcodeStats(kAddr, kVsftpdAccessCode, "/cache/flat.gcode"));
  EXPECT_FALSE(downloadJobGcodeStats(kAddr, kVsftpdAccessCode, "/sd/absent.gcode"));
  // A G-code inside the archive is no candidate: nothing is fetched, not even a connection.
  FtpsOptions nowhere;
  nowhere.Port = test::freePort(kAddr);
  EXPECT_FALSE(downloadJobGcodeStats(kAddr, kVsftpdAccessCode, "Metadata/plate_1.gcode", nowhere));
  EXPECT_EQ(logText(), "");
}

TEST_F(JobDownload, UnreadableArchiveLeavesTheGcode) {
  // As fetchSlice goes: the archive is there but unusable, so the G-code is asked for.
  auto bytes = downloadJob3MF(kAddr, kVsftpdAccessCode, "Broken", "/cache/job.gcode");
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(parseSliceInfo(*bytes, plateIndex("/cache/job.gcode")));
  EXPECT_TRUE(downloadJobGcodeStats(kAddr, kVsftpdAccessCode, "/cache/job.gcode"));
}

}  // namespace
}  // namespace tavlo
