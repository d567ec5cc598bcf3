// The FTPS client against a scripted server (tools/ftps_script_server.py) for what a real server
// will not do on request: multi-line replies, a PASV reply naming another address, replies that
// never come, a transfer cut half-way, a refused password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "devices/jobfiles/ftps_conn.h"
#include "devices/jobfiles/jobfiles.h"
#include "support/python_tool.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

constexpr const char* kAddr = "127.0.0.22";
constexpr int kPort = 990;

// Runs one scripted server for the life of the object. The script, certificate and key go into a
// temporary directory that is declared before the process, so it is destroyed after it. Setup
// failures are recorded without stopping the test, because the fatal ASSERT macros cannot be used
// in a constructor.
class ScriptServer {
 public:
  explicit ScriptServer(const Record& script) {
    // ctest runs the cases of this program side by side; they take turns on the address.
    lock_ = ::open("/tmp/tavlo-ftps-script-127.0.0.22.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // This blocks until the previous holder closes its descriptor. The lock belongs to the open
    // file, not to the program, so a second ScriptServer built while one is alive in the same test
    // would wait forever. O_CLOEXEC keeps the child from inheriting the descriptor and holding the
    // lock past the destructor.
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    test::writeFile(dir_ / "script.json", script.dump());
    int rc = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=printer -keyout " + (dir_ / "key.pem") +
                          " -out " + (dir_ / "cert.pem") + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(rc, 0);
    proc_ = test::startPythonTool("ftps_script_server.py", {kAddr, std::to_string(kPort), dir_ / "cert.pem",
                                                             dir_ / "key.pem", dir_ / "script.json"});
    // A dial made before the server listens would fail for the wrong reason, so the constructor
    // returns only once the log says it is ready, or after ten seconds.
    EXPECT_TRUE(test::waitUntil([&] { return Log().find("LISTENING") != std::string::npos; }, 10s))
        << Log();
  }
  // The process goes first and the lock last. Left to the member destructors, proc_ would be
  // destroyed after the close, when another test may already be starting its server on the same
  // address.
  ~ScriptServer() {
    proc_.reset();
    if (lock_ >= 0) ::close(lock_);
  }
  std::string Log() const { return proc_->Output(); }
  // A plain substring search over the output so far. A check that something is absent means little
  // unless the server has already answered a later command.
  bool Saw(const std::string& line) const { return Log().find(line) != std::string::npos; }

 private:
  int lock_ = -1;
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
};

// Short limits, so that tests in which the server stays silent fail over in a second or two.
FtpsOptions fast() {
  FtpsOptions o;
  o.Port = kPort;
  o.Dial = 3s;
  o.Reply = 1s;
  o.Write = 1s;
  o.DataConnect = 2s;
  o.Transfer = 2s;
  o.FinalReply = 500ms;
  return o;
}

// Gives nullptr only when the dial fails. A refused login is recorded as a test failure, but the
// connection is still returned.
std::unique_ptr<FtpsConn> dialAndLogin(const FtpsOptions& o = fast()) {
  auto c = ftpsDial(kAddr, o);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message);
  if (!c) return nullptr;
  auto l = (*c)->Login("12345678");
  EXPECT_TRUE(l) << (l ? "" : l.error().Message);
  return std::move(*c);
}

TEST(FtpsScript, MultiLineRepliesReturnTheirLastLine) {
  ScriptServer srv(Record{{"greeting", "220-Welcome\r\n220-to the printer\r\n220 ready"},
                    {"replies",
                     {{"USER", "331-first\r\n331-second\r\n331 third"},
                      {"PASS", "230-Hello\r\n230"},
                      {"NOOP", "200"},
                      {"SYST", "215"}}}});
  auto c = ftpsDial(kAddr, fast());
  ASSERT_TRUE(c) << c.error().Message;
  auto r = (*c)->Cmd("USER bblp");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "331 third");
  // A line of only the three digits ends its reply; the login takes it as 230.
  r = (*c)->Cmd("PASS x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "230");
  // The scripted answers are bare codes with no text. If three digits did not end a reply, these
  // calls would go on waiting for another line and value_or would give an empty string.
  EXPECT_EQ((*c)->Cmd("NOOP").value_or(""), "200");
  EXPECT_EQ((*c)->Cmd("SYST").value_or(""), "215");
}

TEST(FtpsScript, PasvAddressIsIgnored) {
  // The reply names 10.0.0.99 port 195*256+149 = 50069; the data goes to the control's host.
  ScriptServer srv(Record{{"pasv", "227 Entering Passive Mode (10,0,0,99,195,149)."},
                    {"data_port", 50069},
                    {"transfers", {{"RETR /cache/a.gcode", {{"data", "G1 E1\n"}}}}}});
  auto c = dialAndLogin();
  ASSERT_TRUE(c);
  auto r = c->Transfer("RETR /cache/a.gcode");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(*r, "G1 E1\n");
  EXPECT_TRUE(srv.Saw("DATA reused=True")) << srv.Log();
}

TEST(FtpsScript, RefusedPasswordStopsBeforeType) {
  ScriptServer srv(Record{{"replies", {{"PASS", "530 Login incorrect."}}}});
  auto c = ftpsDial(kAddr, fast());
  ASSERT_TRUE(c);
  auto l = (*c)->Login("wrong");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message, "FTPS girişi reddedildi");
  (*c)->Cmd("NOOP");  // the server has seen everything sent before this
  EXPECT_TRUE(srv.Saw("CMD PASS wrong"));
  EXPECT_FALSE(srv.Saw("CMD TYPE I")) << srv.Log();
}

TEST(FtpsScript, LineBreaksInCommandsAreRefusedUnsent) {
  ScriptServer srv(Record{{"replies", {{"NOOP", "200 ok"}}}});
  auto c = dialAndLogin();
  ASSERT_TRUE(c);
  // The explicit length 12 keeps the NUL and the DELE behind it; built from the bare literal, the
  // string would stop after the seven characters of "RETR /a".
  for (const std::string& bad : std::vector<std::string>{"RETR /a\r\nDELE /b", "RETR /a\nDELE /b", std::string("RETR /a\0DELE", 12),
                          "RETR /a\r"}) {
    auto r = c->Cmd(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "geçersiz karakter içeren FTP komutu");
    auto t = c->Transfer(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message, "geçersiz karakter içeren FTP komutu");
  }
  // The right answer here shows that no refused command left a stray reply behind, and it puts the
  // log checks below after everything sent earlier.
  EXPECT_EQ(c->Cmd("NOOP").value_or(""), "200 ok");
  EXPECT_FALSE(srv.Saw("DELE")) << srv.Log();
  EXPECT_FALSE(srv.Saw("CMD RETR")) << srv.Log();
}

TEST(FtpsScript, BadPasvReplies) {
  // In turn: a refusal, no numbers, five numbers, six good numbers under the wrong code, and a
  // port byte above 255. Each round builds its own server, and the old one is gone before the next
  // takes the lock.
  for (const char* pasv : {"502 Command not implemented", "227 Entering Passive Mode",
                           "227 (1,2,3,4,5)", "200 (127,0,0,22,195,149)", "227 (1,2,3,4,256,1)"}) {
    ScriptServer srv(Record{{"pasv", pasv}});
    auto c = dialAndLogin();
    ASSERT_TRUE(c);
    auto r = c->Transfer("RETR /x");
    ASSERT_FALSE(r) << pasv;
    EXPECT_EQ(r.error().Message, "PASV başarısız") << pasv;
  }
}

TEST(FtpsScript, MissingFileGivesNoBytesAndNoError) {
  ScriptServer srv(Record{{"transfers", {{"RETR /b", {{"data", "bee"}}}}}});
  auto c = dialAndLogin();
  ASSERT_TRUE(c);
  auto r = c->Transfer("RETR /missing.3mf");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(r->empty());
  // Transfer gives an empty string for a file that did not open, just as an empty file might look.
  // Opened is what tells them apart in Stream, and the consumer returns an error so that an
  // unwanted call does not pass as success.
  auto s = c->Stream("RETR /missing.3mf", [](ByteSource&) -> Result<void> { return fail("called"); });
  EXPECT_FALSE(s.Opened);
  EXPECT_FALSE(s.Failure);
  EXPECT_EQ(c->Transfer("RETR /b").value_or(""), "bee");  // still usable
}

TEST(FtpsScript, RepliesThatNeverCome) {
  {
    // A null in the script means the reply is never sent. The braces around each case end its
    // server before the next one asks for the lock.
    ScriptServer srv(Record{{"greeting", nullptr}});
    auto c = ftpsDial(kAddr, fast());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message, "FTPS zaman aşımı");
  }
  {
    ScriptServer srv(Record{{"replies", {{"PASS", nullptr}}}});
    auto c = ftpsDial(kAddr, fast());
    ASSERT_TRUE(c);
    auto l = (*c)->Login("x");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message, "FTPS zaman aşımı");
  }
  {
    // A reply line that never ends is cut off, not collected.
    ScriptServer srv(Record{{"greeting", "220 " + std::string(200000, 'x')}});
    auto c = ftpsDial(kAddr, fast());
    ASSERT_FALSE(c);
  }
}

TEST(FtpsScript, DataThatNeverComesTimesOut) {
  ScriptServer srv(Record{{"transfers", {{"RETR /slow", {{"silent", true}}}, {"RETR /b", {{"data", "b"}}}}}});
  auto c = dialAndLogin();
  ASSERT_TRUE(c);
  auto r = c->Transfer("RETR /slow");
  ASSERT_FALSE(r);
  // Silence on the data connection is an error, unlike a file that does not open, which gives an
  // empty success.
  EXPECT_EQ(r.error().Message, "FTPS zaman aşımı");
}

TEST(FtpsScript, MissingFinalReplyLeavesTheConnectionUsable) {
  ScriptServer srv(Record{{"transfers",
                     {{"RETR /a", {{"data", "first"}, {"final", nullptr}}},
                      {"RETR /b", {{"data", "second"}}}}}});
  auto c = dialAndLogin();
  ASSERT_TRUE(c);
  // The data counts even though its closing reply never arrives. The second transfer shows that
  // the client does not stay stuck waiting for it. The "?" keeps an error distinct from an empty
  // result.
  EXPECT_EQ(c->Transfer("RETR /a").value_or("?"), "first");
  EXPECT_EQ(c->Transfer("RETR /b").value_or("?"), "second");
}

TEST(FtpsScript, TransferCutHalfWay) {
  // Six bytes repeated 100000 times make 600000, so stopping after 300000 cuts the file exactly in
  // half.
  const Record cut = {{"data", "G1 E1\n"},
                      {"repeat", 100000},
                      {"stop_after", 300000},
                      {"final", "426 Connection closed; transfer aborted."}};
  ScriptServer srv(Record{{"transfers", {{"RETR /cache/job.gcode", cut}, {"RETR /x", cut}}}});
  auto c = dialAndLogin();
  ASSERT_TRUE(c);
  // Into memory: what arrived is kept.
  auto r = c->Transfer("RETR /x");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->size(), 300000u);
  // Streamed: the consumer's view ends, but the transfer is reported as failed.
  size_t seen = 0;
  // Read returns 0 at the cut just as at a proper end, so the consumer finishes without an error.
  // Whoever streams must look at Failure afterwards before trusting what was consumed.
  auto s = c->Stream("RETR /x", [&](ByteSource& in) -> Result<void> {
    char buf[65536];
    for (;;) {
      auto n = in.Read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      seen += *n;
    }
  });
  EXPECT_TRUE(s.Opened);
  EXPECT_TRUE(s.Failure);
  EXPECT_EQ(seen, 300000u);
  // A cut G-code gives no estimate rather than a wrong one.
  EXPECT_FALSE(downloadJobGcodeStats(kAddr, "12345678", "/cache/job.gcode", fast()));
}

// The path asked for is not in the script, so the client moves on to the same file name under
// /cache, which opens. The log shows that the given path was tried and that /job.gcode was not
// needed.
TEST(FtpsScript, WholeGcodeFromTheFirstCandidateThatOpens) {
  ScriptServer srv(Record{{"transfers",
                     {{"RETR /cache/job.gcode",
                       {{"data", "; filament_type = PETG\nM83\nG1 X1 E1000\n"}}}}}});
  auto info = downloadJobGcodeStats(kAddr, "12345678", "/sd/job.gcode", fast());
  ASSERT_TRUE(info);
  // M83 makes E relative, so the one move feeds 1000 mm. For filament 1.75 mm thick that is about
  // 2.405 cubic centimetres, and 2.98 g then corresponds to 1.24 g per cubic centimetre.
  EXPECT_NEAR(info->TotalGrams, 2.98, 0.005);
  EXPECT_EQ(info->Filaments.at(0).Material, "PETG");
  EXPECT_TRUE(srv.Saw("CMD RETR /sd/job.gcode"));
  EXPECT_FALSE(srv.Saw("CMD RETR /job.gcode")) << srv.Log();
}

}  // namespace
}  // namespace tavlo
