// The FTPS client against vsftpd with implicit TLS, TLS 1.2 and required session reuse, as a
// Bambu Lab printer serves its files: logins, files, listings, the size limits, refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "devices/jobfiles/ftps_conn.h"
#include "support/test_support.h"
#include "support/vsftpd.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using test::kVsftpdAccessCode;

constexpr const char* kAddr = "127.0.0.21";

class FtpsVsftpd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test::TempDir();
    const auto& r = root_->path();
    fs::create_directories(r + "/cache");
    fs::create_directories(r + "/many");
    test::writeFile(r + "/cache/job.gcode", "G1 E1\n");
    test::writeFile(r + "/hello.txt", "hello printer\n");
    // Sparse files at the size limit and one byte over it.
    for (auto [name, size] : {std::pair{"/cache/limit.bin", kFtpsFileLimit},
                              std::pair{"/cache/over.bin", kFtpsFileLimit + 1}}) {
      test::writeFile(r + name, "");
      fs::resize_file(r + name, size);
    }
    // A listing of more than 1 MiB.
    for (int i = 0; i < 4500; ++i) {
      test::writeFile(r + "/many/" + std::to_string(i) + std::string(230, 'n') + ".3mf", "");
    }
    server_ = new test::VsftpdServer(kAddr, r);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

  std::unique_ptr<ftpsConn> login() {
    auto c = ftpsDial(kAddr);
    EXPECT_TRUE(c) << (c ? "" : c.error().message) << server_->log();
    if (!c) return nullptr;
    auto l = (*c)->login(kVsftpdAccessCode);
    EXPECT_TRUE(l) << (l ? "" : l.error().message) << server_->log();
    return std::move(*c);
  }

  static test::TempDir* root_;
  static test::VsftpdServer* server_;
};

test::TempDir* FtpsVsftpd::root_ = nullptr;
test::VsftpdServer* FtpsVsftpd::server_ = nullptr;

TEST_F(FtpsVsftpd, FilesListingsAndRefusals) {
  auto c = login();
  ASSERT_TRUE(c);
  // Data connections resume the control session, or vsftpd would send nothing.
  auto r = c->transfer("RETR /hello.txt");
  ASSERT_TRUE(r) << r.error().message << server_->log();
  EXPECT_EQ(*r, "hello printer\n");

  auto missing = c->transfer("RETR /cache/nothing.3mf");  // 550
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_TRUE(missing->empty());

  auto list = c->transfer("NLST /cache");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_NE(list->find("job.gcode"), std::string::npos) << *list;

  EXPECT_EQ(c->transfer("RETR /cache/job.gcode").value_or(""), "G1 E1\n");
}

TEST_F(FtpsVsftpd, WrongAccessCodeIsRefused) {
  auto c = ftpsDial(kAddr);
  ASSERT_TRUE(c) << c.error().message;
  auto l = (*c)->login("00000000");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "FTPS girişi reddedildi");
}

TEST_F(FtpsVsftpd, SizeLimits) {
  auto c = login();
  ASSERT_TRUE(c);
  auto list = c->transfer("NLST /many");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "dosya boyut sınırını aşıyor");

  auto exact = c->transfer("RETR /cache/limit.bin");
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), kFtpsFileLimit);
  exact = {};

  auto over = c->transfer("RETR /cache/over.bin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "dosya boyut sınırını aşıyor");

  // The control connection survives a refused transfer.
  EXPECT_EQ(c->transfer("RETR /hello.txt").value_or(""), "hello printer\n");
}

TEST_F(FtpsVsftpd, NothingListensOrWrongPort) {
  FtpsOptions o;
  o.port = test::freePort(kAddr);
  o.dial = std::chrono::seconds(2);
  auto c = ftpsDial(kAddr, o);
  EXPECT_FALSE(c);
}

}  // namespace
}  // namespace tavlo
