// The tray icon against a real notification-area host: a private session bus (dbus-daemon), a
// virtual display (Xvfb :90) and tools/sni_watcher.py as the StatusNotifierWatcher, reading the
// menu over com.canonical.dbusmenu as a desktop's panel would. The tray runs in a child process
// (it owns that process's main thread and ends it on "Çıkış"), driven by a hub state file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/desktop_loop.h"
#include "desktop/tray.h"
#include "support/python_tool.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr const char* kDisplay = ":90";

// The hub as read from a JSON file the test rewrites.
class FileHub : public DesktopHub {
 public:
  explicit FileHub(std::string path) : path_(std::move(path)) {}
  HubState State() override {
    HubState s;
    std::ifstream in(path_);
    Json j = Json::parse(in, nullptr, false);
    if (!j.is_object()) return s;
    s.SignedIn = j.value("signedIn", false);
    s.Total = j.value("total", 0);
    s.Online = j.value("online", 0);
    if (j.contains("update")) s.Update = UpdateOffer{j["update"].value("version", ""), j["update"].value("url", "")};
    return s;
  }
  std::string PanelURL() override { return "http://127.0.0.1:9/"; }
  void Log(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
  void OpenBrowser(const std::string&) override {}
  std::string DataDir() override { return std::filesystem::path(path_).parent_path(); }

 private:
  std::string path_;
};

// A forked process running the tray; exit codes: 0 "Çıkış", 3 the loop returned, 4 no tray,
// 5 no display.
class TrayChild {
 public:
  // waitForHost: a tray that cannot show yet keeps the loop running (as the hub does) instead of
  // ending with 4.
  TrayChild(const std::string& statePath, const std::string& iconDir, std::map<std::string, std::string> env,
            bool waitForHost = false) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    for (auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    if (!startDesktopLoop()) ::_exit(5);
    auto* hub = new FileHub(statePath);
    TrayOptions opt;
    opt.RefreshEvery = 100ms;
    opt.HostTimeout = 1000ms;
    opt.IconDir = iconDir;
    if (!startTray(*hub, opt) && !waitForHost) ::_exit(4);
    runDesktopLoop();
    ::_exit(3);
  }
  ~TrayChild() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    waitUntil(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return code_.has_value();
        },
        timeout);
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

ChildProcess* g_xvfb = nullptr;  // one display for the program's cases

class Tray : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_xvfb = new ChildProcess({"Xvfb", kDisplay, "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"});
    waitForDisplay(kDisplay, 15s);
  }
  static void TearDownTestSuite() {
    delete g_xvfb;
    g_xvfb = nullptr;
  }

  // A private session bus; its address, or "" when it did not start.
  std::string startBus() {
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--print-address", "--address=unix:path=" + tmp_ / "bus"});
    std::string addr;
    waitUntil(
        [&] {
          std::string out = bus_->Output();
          auto nl = out.find('\n');
          if (nl == std::string::npos) return false;
          addr = out.substr(0, nl);
          return true;
        },
        10s);
    return addr;
  }

  bool startWatcher() {
    watcher_ = startPythonTool("sni_watcher.py", {"serve"}, {{"DBUS_SESSION_BUS_ADDRESS", bus()}});
    return waitUntil([&] { return watcher_->Output().find("ready") != std::string::npos; }, 15s);
  }

  std::string bus() const { return "unix:path=" + tmp_ / "bus"; }

  // One run of the watcher's client side; its output when it succeeded.
  std::optional<std::string> client(std::vector<std::string> args) {
    auto p = startPythonTool("sni_watcher.py", args, {{"DBUS_SESSION_BUS_ADDRESS", bus()}});
    auto rc = p->Wait(15s);
    if (rc != 0) return std::nullopt;
    return p->Output();
  }

  Json menu() {
    auto out = client({"menu"});
    if (!out) return Json();
    return Json::parse(*out, nullptr, false);
  }

  // The menu once `pred` holds for it (or the last one read).
  Json menuWhen(const std::function<bool(const Json&)>& pred) {
    Json m;
    waitUntil(
        [&] {
          m = menu();
          return m.is_object() && pred(m);
        },
        15s);
    return m;
  }

  void state(const Json& j) {
    writeFile(tmp_ / "state.tmp", j.dump());
    std::rename((tmp_ / "state.tmp").c_str(), (tmp_ / "state.json").c_str());
  }

  std::map<std::string, std::string> childEnv() { return {{"DISPLAY", kDisplay}, {"DBUS_SESSION_BUS_ADDRESS", bus()}}; }

  TempDir tmp_;
  std::unique_ptr<ChildProcess> bus_, watcher_;
};

std::vector<std::string> labels(const Json& m) {
  std::vector<std::string> out;
  if (!m.is_object() || !m.contains("menu")) return out;
  for (auto& e : m["menu"]) out.push_back(e["type"] == "separator" ? "-" : e["label"].get<std::string>());
  return out;
}

// Entry i of the menu, or an empty object when the menu has none.
Json entry(const Json& m, size_t i) {
  return m.is_object() && m.contains("menu") && m["menu"].size() > i ? m["menu"][i] : Json::object();
}

}  // namespace

TEST_F(Tray, MenuFollowsTheHubAndQuitEndsTheProcess) {
  ASSERT_FALSE(startBus().empty());
  ASSERT_TRUE(startWatcher());
  state({{"signedIn", true}, {"total", 2}, {"online", 1}});
  TrayChild child(tmp_ / "state.json", tmp_.Path(), childEnv());

  Json m = menuWhen([](const Json& m) { return entry(m, 0).value("label", "") == "1/2 yazıcı bağlı"; });
  ASSERT_EQ(labels(m), (std::vector<std::string>{"1/2 yazıcı bağlı", "-", "Paneli aç", "", "-", "Çıkış"})) << m.dump();
  EXPECT_FALSE(entry(m, 0).value("enabled", true));  // the status line is not clickable
  EXPECT_FALSE(entry(m, 3).value("visible", true));  // no update known
  EXPECT_TRUE(entry(m, 2).value("visible", false));
  EXPECT_EQ(m.value("title", ""), "Varnitel Hub — 1/2 yazıcı bağlı");
  EXPECT_EQ(m.value("icon", ""), "varnitel-tavlo-colour");
  EXPECT_EQ(m.value("status", ""), "Active");

  // An update appears: the item shows with its version, the status line says so.
  state({{"signedIn", true},
         {"total", 2},
         {"online", 0},
         {"update", {{"version", "1.4.0"}, {"url", "https://example.test/d"}}}});
  // The menu and the icon are separate properties on the bus: each is told on its own.
  m = menuWhen([](const Json& m) {
    return entry(m, 3).value("visible", false) && m.value("icon", "") == "varnitel-tavlo-grey";
  });
  EXPECT_EQ(entry(m, 3).value("label", ""), "⬆ Güncelleme var: 1.4.0 — indir");
  EXPECT_EQ(entry(m, 0).value("label", ""), "0/2 yazıcı bağlı · güncelleme var");
  EXPECT_EQ(m.value("icon", ""), "varnitel-tavlo-grey");  // printers watched, none reachable

  // The notice goes away: the item hides again. Signed out: grey.
  state({{"signedIn", false}});
  m = menuWhen([](const Json& m) {
    return !entry(m, 3).value("visible", true) && entry(m, 0).value("label", "") == "Giriş yapılmadı";
  });
  EXPECT_EQ(entry(m, 0).value("label", ""), "Giriş yapılmadı");
  EXPECT_EQ(m.value("icon", ""), "varnitel-tavlo-grey");
  EXPECT_TRUE(readFile(tmp_ / "varnitel-tavlo-grey.png").starts_with("\x89PNG"));

  ASSERT_TRUE(client({"click", "Çıkış"}));
  EXPECT_EQ(child.Wait(15s), 0);
}

// A hub started at log-in often comes before the desktop's panel: the icon comes up when the
// notification-area host appears on the bus, seconds later.
TEST_F(Tray, IconComesUpWhenTheHostAppearsLater) {
  ASSERT_FALSE(startBus().empty());
  state({{"signedIn", true}, {"total", 1}, {"online", 1}});
  TrayChild child(tmp_ / "state.json", tmp_.Path(), childEnv(), /*waitForHost=*/true);
  std::this_thread::sleep_for(5s);
  ASSERT_FALSE(child.Wait(0ms).has_value()) << "the tray's process ended";
  ASSERT_TRUE(startWatcher());
  Json m = menuWhen([](const Json& m) { return entry(m, 0).value("label", "") == "1/1 yazıcı bağlı"; });
  EXPECT_EQ(labels(m), (std::vector<std::string>{"1/1 yazıcı bağlı", "-", "Paneli aç", "", "-", "Çıkış"})) << m.dump();
  EXPECT_EQ(m.value("icon", ""), "varnitel-tavlo-colour");
  ASSERT_TRUE(client({"click", "Çıkış"}));
  EXPECT_EQ(child.Wait(15s), 0);
}

TEST_F(Tray, WithoutAHostOrADisplayThereIsNoTray) {
  struct Case {
    const char* Name;
    bool Watcher;
    bool Display;
    int Code;
  };
  for (const Case& c : {Case{"bus without a watcher", false, true, 4}, Case{"no display", true, false, 5}}) {
    ASSERT_FALSE(startBus().empty());
    if (c.Watcher) {
      ASSERT_TRUE(startWatcher());
    }
    auto env = childEnv();
    if (!c.Display) env["DISPLAY"] = "";
    state({{"signedIn", true}});
    TrayChild child(tmp_ / "state.json", tmp_.Path(), env);
    EXPECT_EQ(child.Wait(20s), c.Code) << c.Name;
    watcher_.reset();
    bus_.reset();
  }
}
