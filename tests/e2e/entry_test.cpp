// The program itself: usage and exit codes, a second instance handing over to the first, the
// show request and its fallback, a listener failure, the setup code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "cloud/firebase.h"
#include "support/raw_http.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

// A minimal HTTP listener that answers every request with `status` and records the requests.
class TinyServer {
 public:
  explicit TinyServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        if (!req.empty()) {  // the single-instance probe connects and closes without a request
          std::lock_guard l(mu_);
          requests_.push_back(req);
        }
        std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Runs the hub with its data folder in a temporary directory and a stand-in "xdg-open" that
// records the URLs it was asked to open.
class HubProcess : public testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((tmp_ / "bin").c_str(), 0755);
    writeFile(tmp_ / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + tmp_ / "opened" + "\"\n");
    ::chmod((tmp_ / "bin/xdg-open").c_str(), 0755);
  }
  void settings(const std::string& json) { writeFile(tmp_ / "settings.json", json); }
  std::map<std::string, std::string> env() {
    return {{"TAVLO_DATA_DIR", tmp_.Path()},
            {"PATH", tmp_ / "bin" + ":" + std::getenv("PATH")},
            {"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/m.json"},
            {"TAVLO_DEV_PRINTERS_JSON", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }
  std::unique_ptr<ChildProcess> run(std::vector<std::string> args) {
    args.insert(args.begin(), hubBinary());
    return std::make_unique<ChildProcess>(args, env());
  }
  std::string log() { return readFile(tmp_ / "tavlo.log"); }
  std::string opened() { return readFile(tmp_ / "opened"); }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir tmp_;
};

}  // namespace

TEST_F(HubProcess, UsageAndExitCodes) {
  auto help = run({"-h"});
  EXPECT_EQ(help->Wait(30s), 0);
  EXPECT_NE(help->Output().find("görev çubuğu simgesi olmadan çalış"), std::string::npos);
  auto bad = run({"-nope"});
  EXPECT_EQ(bad->Wait(30s), 2);
  EXPECT_NE(bad->Output().find("flag provided but not defined: -nope"), std::string::npos);
}

TEST_F(HubProcess, SecondInstanceHandsOverToTheFirst) {
  int port = freePort();
  settings("{\"panelPort\": " + std::to_string(port) + "}");
  auto first = run({"-no-tray"});
  ASSERT_TRUE(waitForPort("127.0.0.1", port, 60s)) << first->Output();
  auto second = run({"-no-tray"});
  EXPECT_EQ(second->Wait(30s), 0) << second->Output();
  // The first instance opened its panel; the second logged no start line of its own.
  ASSERT_TRUE(waitUntil([&] { return !opened().empty(); }, 10s));
  EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(port) + "/\n");
  EXPECT_EQ(count(log(), "başlıyor"), 1);
  EXPECT_TRUE(first->Running());
}

TEST_F(HubProcess, ShowRequestAndItsFallback) {
  {
    TinyServer ok(200);
    settings("{\"panelPort\": " + std::to_string(ok.Port()) + "}");
    EXPECT_EQ(run({})->Wait(30s), 0);
    ASSERT_EQ(ok.Requests().size(), 1u);
    std::string req = ok.Requests()[0];
    EXPECT_TRUE(req.starts_with("POST /api/show HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("X-Tavlo: 1\r\n"), std::string::npos);
    EXPECT_EQ(opened(), "");
  }
  {
    // Something else listens on the port: it does not answer 200, so the browser opens.
    TinyServer other(404);
    settings("{\"panelPort\": " + std::to_string(other.Port()) + "}");
    EXPECT_EQ(run({})->Wait(30s), 0);
    EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(other.Port()) + "/\n");
  }
  {
    // A panel open to the network is never asked; the browser opens at once.
    TinyServer lan(200);
    std::remove((tmp_ / "opened").c_str());
    settings("{\"panelHost\": \"0.0.0.0\", \"panelPort\": " + std::to_string(lan.Port()) + "}");
    EXPECT_EQ(run({})->Wait(30s), 0);
    EXPECT_TRUE(lan.Requests().empty());
    EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(lan.Port()) + "/\n");
  }
  EXPECT_EQ(count(log(), "başlıyor"), 0);
}

// Ends with code 1 (and nothing else: no sanitizer report from tasks still running at the end).
TEST_F(HubProcess, ListenerFailureEndsWithCodeOne) {
  struct Case {
    std::string Host;
    int Port;
    std::string Logged;
  };
  const std::vector<Case> cases = {
      // An address of no interface here: the probe finds nothing, the listener cannot bind.
      {"192.0.2.1", freePort(), "Panel başlatılamadı: listen tcp 192.0.2.1:"},
      // Ports outside 1-65535 do not wrap around to another port.
      {"127.0.0.124", 70000, "Panel başlatılamadı: listen tcp 127.0.0.124:70000: invalid port"},
      {"127.0.0.124", -1, "Panel başlatılamadı: listen tcp 127.0.0.124:-1: invalid port"},
  };
  for (const Case& c : cases) {
    ::unlink((tmp_ / "tavlo.log").c_str());
    settings("{\"panelHost\": \"" + c.Host + "\", \"panelPort\": " + std::to_string(c.Port) + "}");
    auto hub = run({"-no-tray"});
    EXPECT_EQ(hub->Wait(60s), 1) << hub->Output();
    EXPECT_NE(log().find(c.Logged), std::string::npos) << log();
  }
}

// Without an account project no sign-in can work: the log says so at start-up, and so does the
// panel, in the user's words (no build instructions).
TEST_F(HubProcess, MissingAccountProjectIsSaidAtStartUp) {
  int port = freePort("127.0.0.125");
  settings("{\"panelHost\": \"127.0.0.125\", \"panelPort\": " + std::to_string(port) + "}");
  auto hub = run({"-no-tray"});
  ASSERT_TRUE(waitUntil([&] { return log().find("Panel: ") != std::string::npos; }, 60s)) << hub->Output();
  std::string text = log();
  EXPECT_NE(text.find(kNoAccountProject), std::string::npos) << text;
  EXPECT_EQ(text.find("TAVLO_FIREBASE"), std::string::npos) << text;
  std::string panel = request("127.0.0.125", port, "GET", "/api/panel").Json().value("accountProblem", "");
  EXPECT_EQ(panel, kNoAccountProject);
}

TEST_F(HubProcess, SetupCodeIsLoggedOnceAndPrintedOnRequest) {
  int port = freePort();
  settings("{\"panelHost\": \"127.0.0.2\", \"panelPort\": " + std::to_string(port) + "}");
  auto hub = run({"-no-tray"});
  ASSERT_TRUE(waitForPort("127.0.0.2", port, 60s)) << hub->Output();
  std::smatch m;
  std::string text = log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Panel kurulum kodu: (\d{6}) \(panel şifresi oluştururken istenir\))")));
  EXPECT_EQ(count(text, "Panel kurulum kodu"), 1);
  auto code = run({"setup-code"});
  EXPECT_EQ(code->Wait(30s), 0);
  EXPECT_EQ(code->Output(), m[1].str() + "\n");
  hub->Stop();

  settings("{}");
  auto none = run({"setup-code"});
  EXPECT_EQ(none->Wait(30s), 0);
  EXPECT_NE(none->Output().find("kurulum kodu gerekmiyor"), std::string::npos);
}
