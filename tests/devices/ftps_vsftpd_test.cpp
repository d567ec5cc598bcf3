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

// Runs the client against one real server that the suite starts once over a temporary directory
// tree and shares between the tests. Each test dials its own connection, so no session state
// passes from one to the next. Most go through login() and then issue several transfers on the
// same connection, which also checks that it stays usable after a missing file or a refused size.
// The tests only read from the shared tree.
constexpr const char* kAddr = "127.0.0.21";

class FtpsVsftpd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_root = new test::TempDir();
    const auto& r = g_root->Path();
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
      // The names alone pass the limit: 4500 × 234 fixed characters plus 16,890 digits make
      // 1,069,890 bytes, against 1,048,576 in 1 MiB. Each stays below the usual 255-byte limit for
      // a file name.
      test::writeFile(r + "/many/" + std::to_string(i) + std::string(230, 'n') + ".3mf", "");
    }
    g_server = new test::VsftpdServer(kAddr, r);
  }
  static void TearDownTestSuite() {
    // The server goes first, while the directory it serves still exists.
    delete g_server;
    delete g_root;
  }
  void SetUp() override { ASSERT_TRUE(g_server->Ok()) << g_server->Error(); }

  std::unique_ptr<FtpsConn> login() {
    auto c = ftpsDial(kAddr);
    // EXPECT, since gtest's ASSERT macros return void and cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(c) << (c ? "" : c.error().Message) << g_server->Log();
    if (!c) return nullptr;
    auto l = (*c)->Login(kVsftpdAccessCode);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message) << g_server->Log();
    // A failed login is recorded above but the connection is still returned, so a caller's null
    // check catches only a failed dial.
    return std::move(*c);
  }

  static test::TempDir* g_root;
  static test::VsftpdServer* g_server;
};

test::TempDir* FtpsVsftpd::g_root = nullptr;
test::VsftpdServer* FtpsVsftpd::g_server = nullptr;

TEST_F(FtpsVsftpd, FilesListingsAndRefusals) {
  auto c = login();
  ASSERT_TRUE(c);
  // Data connections resume the control session, or vsftpd would send nothing.
  auto r = c->Transfer("RETR /hello.txt");
  ASSERT_TRUE(r) << r.error().Message << g_server->Log();
  EXPECT_EQ(*r, "hello printer\n");

  auto missing = c->Transfer("RETR /cache/nothing.3mf");  // 550
  // A missing file counts as success with empty content, so callers cannot tell it from an empty
  // file.
  ASSERT_TRUE(missing) << missing.error().Message;
  EXPECT_TRUE(missing->empty());

  auto list = c->Transfer("NLST /cache");
  ASSERT_TRUE(list) << list.error().Message;
  EXPECT_NE(list->find("job.gcode"), std::string::npos) << *list;

  EXPECT_EQ(c->Transfer("RETR /cache/job.gcode").value_or(""), "G1 E1\n");
}

TEST_F(FtpsVsftpd, WrongAccessCodeIsRefused) {
  auto c = ftpsDial(kAddr);
  ASSERT_TRUE(c) << c.error().Message;
  auto l = (*c)->Login("00000000");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message, "FTPS girişi reddedildi");
}

TEST_F(FtpsVsftpd, SizeLimits) {
  auto c = login();
  ASSERT_TRUE(c);
  auto list = c->Transfer("NLST /many");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message, "dosya boyut sınırını aşıyor");

  auto exact = c->Transfer("RETR /cache/limit.bin");
  ASSERT_TRUE(exact) << exact.error().Message;
  EXPECT_EQ(exact->size(), kFtpsFileLimit);
  // Drops the limit-sized content before the next large transfer.
  exact = {};

  auto over = c->Transfer("RETR /cache/over.bin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message, "dosya boyut sınırını aşıyor");

  // The control connection survives a refused transfer.
  EXPECT_EQ(c->Transfer("RETR /hello.txt").value_or(""), "hello printer\n");
}

TEST_F(FtpsVsftpd, NothingListensOrWrongPort) {
  FtpsOptions o;
  o.Port = test::freePort(kAddr);
  o.Dial = std::chrono::seconds(2);
  auto c = ftpsDial(kAddr, o);
  EXPECT_FALSE(c);
}

}  // namespace
}  // namespace tavlo
