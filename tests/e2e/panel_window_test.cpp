// The panel window of the desktop edition: the hub under a virtual display (Xvfb :91) with a
// private session bus, started with -open -no-tray, shows its panel in one window of its own; a
// show request raises that window instead of making another. The screen is saved to
// tests/artifacts/panel_window.png.
// The desktop module: only a hub that needs the tray or a window loads it (and with it GTK,
// WebKitGTK and AppIndicator); commands and a -no-tray hub load none of those, and without the
// module, or without a library it needs, the hub runs without a tray and opens the browser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/python_tool.h"
#include "support/raw_http.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDisplay = ":91";

std::string runOut(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  ChildProcess p(std::move(argv), std::move(env));
  if (p.Wait(30s) != 0) return "";
  return p.Output();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The desktop stack's libraries named in `text` (a process's maps, the loader's trace).
std::vector<std::string> desktopLibs(const std::string& text) {
  std::vector<std::string> found;
  for (const char* lib : {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libayatana-appindicator3.so",
                          "varnitel-tavlo-desktop.so"}) {
    if (text.find(lib) != std::string::npos) found.push_back(lib);
  }
  return found;
}

std::string maps(pid_t pid) { return readFile("/proc/" + std::to_string(pid) + "/maps"); }

// A virtual display, a private session bus (without a notification-area host), a stand-in
// browser that records what it was asked to open and a data folder with a free panel port.
class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", kDisplay, "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"});
    ASSERT_TRUE(waitForDisplay(kDisplay, 15s));
    // The accessibility bus puts its socket in the runtime folder (else one path in ~/.cache that
    // every GTK program of a parallel test shares): a folder of this test's own.
    ::mkdir((tmp_ / "run").c_str(), 0700);
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + tmp_ / "bus"},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", tmp_ / "run"}});
    ASSERT_TRUE(waitUntil([&] { return ::access((tmp_ / "bus").c_str(), F_OK) == 0; }, 10s));
    ::mkdir((tmp_ / "bin").c_str(), 0755);
    writeFile(tmp_ / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + tmp_ / "opened" + "\"\n");
    ::chmod((tmp_ / "bin/xdg-open").c_str(), 0755);
    ::mkdir((tmp_ / "data").c_str(), 0700);
    port_ = freePort();
    writeFile(tmp_ / "data/settings.json", "{\"panelPort\": " + std::to_string(port_) + "}");
  }

  std::map<std::string, std::string> env() const {
    return {{"TAVLO_DATA_DIR", tmp_ / "data"},
            {"DISPLAY", kDisplay},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp_ / "bus"},
            {"XDG_RUNTIME_DIR", tmp_ / "run"},
            {"PATH", tmp_ / "bin:" + std::getenv("PATH")},
            {"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/m.json"},
            {"TAVLO_DEV_PRINTERS_JSON", ""},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  }
  std::string panel() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  TempDir tmp_;
  std::unique_ptr<ChildProcess> xvfb_, bus_;
  int port_ = 0;
};

}  // namespace

TEST(PanelWindow, OneWindowShowsThePanel) {
  ChildProcess xvfb({"Xvfb", kDisplay, "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"});
  ASSERT_TRUE(waitForDisplay(kDisplay, 15s));
  TempDir tmp;
  ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + tmp / "bus"});
  ASSERT_TRUE(waitUntil([&] { return ::access((tmp / "bus").c_str(), F_OK) == 0; }, 10s));

  // A stand-in browser that records what it was asked to open: the window must not need it.
  ::mkdir((tmp / "bin").c_str(), 0755);
  writeFile(tmp / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + tmp / "opened" + "\"\n");
  ::chmod((tmp / "bin/xdg-open").c_str(), 0755);
  ::mkdir((tmp / "data").c_str(), 0700);
  int port = freePort();
  writeFile(tmp / "data/settings.json", "{\"panelPort\": " + std::to_string(port) + "}");
  std::map<std::string, std::string> env = {{"TAVLO_DATA_DIR", tmp / "data"},
                                            {"DISPLAY", kDisplay},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp / "bus"},
                                            {"PATH", tmp / "bin:" + std::getenv("PATH")},
                                            {"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/m.json"},
                                            {"TAVLO_DEV_PRINTERS_JSON", ""},
                                            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  ChildProcess hub({hubBinary(), "-open", "-no-tray"}, env);
  ASSERT_TRUE(waitForPort("127.0.0.1", port, 60s)) << hub.Output();

  const std::map<std::string, std::string> x = {{"DISPLAY", kDisplay}};
  std::string info;
  // The window exists a moment before it is shown and placed; under load that moment is long.
  ASSERT_TRUE(waitUntil(
      [&] {
        info = runOut({"xwininfo", "-name", "Varnitel Hub"}, x);
        return info.find("Map State: IsViewable") != std::string::npos;
      },
      60s))
      << info << hub.Output();
  EXPECT_NE(info.find("Width: 1080\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 760\n"), std::string::npos) << info;
  // Centred on the 1280 x 900 screen.
  EXPECT_NE(info.find("Absolute upper-left X:  100\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  70\n"), std::string::npos) << info;

  // The page is drawn once the screen holds more than an empty window (a blank screen packs
  // into a few kilobytes).
  std::string shot = tmp / "screen.png";
  EXPECT_TRUE(waitUntil(
      [&] {
        auto p = startPythonTool("x_screenshot.py", {shot}, x);
        if (p->Wait(30s) != 0) return false;
        struct stat st{};
        return ::stat(shot.c_str(), &st) == 0 && st.st_size > 30000;
      },
      60s));
  ::mkdir(sourcePath("tests/artifacts").c_str(), 0755);
  writeFile(sourcePath("tests/artifacts/panel_window.png"), readFile(shot));

  // Two more show requests (as a second start sends): still one window.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(request("127.0.0.1", port, "POST", "/api/show", {{"X-Tavlo", "1"}}).Status, 200);
  }
  EXPECT_FALSE(waitUntil([&] { return count(runOut({"xwininfo", "-root", "-tree"}, x), "\"Varnitel Hub\"") > 1; }, 2s));
  EXPECT_EQ(count(runOut({"xwininfo", "-root", "-tree"}, x), "\"Varnitel Hub\""), 1);

  struct stat st{};
  EXPECT_EQ(::stat((tmp / "data/webview").c_str(), &st), 0);  // the browser data stays in the data folder
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(readFile(tmp / "opened"), "");
  EXPECT_EQ(hub.Output().find("tarayıcıda açılıyor"), std::string::npos) << hub.Output();
}

TEST_F(Desktop, CommandsAndANoTrayHubLoadNoDesktopLibrary) {
  // The loader's trace of each library it opens; the C library proves the trace works.
  std::map<std::string, std::string> traced = env();
  traced["LD_DEBUG"] = "files";
  const std::string gcode = sourcePath("tests/data/jobfiles/hzhao_BS2.04_A1mini_N1_1layer_TPU_weightHeader.gcode");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"analyze", gcode}, {"setup-code"}}) {
    std::vector<std::string> argv = {hubBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, traced);
    ASSERT_TRUE(p.Wait(60s).has_value()) << args[0];
    std::string out = p.Output();
    EXPECT_NE(out.find("libc.so.6"), std::string::npos) << args[0] << ": no loader trace";
    EXPECT_EQ(desktopLibs(out), std::vector<std::string>{}) << args[0];
    // Nor the network's: libcurl is opened at the first request.
    EXPECT_EQ(out.find("libcurl.so"), std::string::npos) << args[0];
  }

  // A hub started with -no-tray on a desktop: nothing of the desktop until a window is asked for.
  ChildProcess hub({hubBinary(), "-no-tray"}, env());
  ASSERT_TRUE(waitForPort("127.0.0.1", port_, 60s)) << hub.Output();
  EXPECT_EQ(desktopLibs(maps(hub.Pid())), std::vector<std::string>{});
  // The window asked for: now the module and the toolkits are there.
  EXPECT_EQ(request("127.0.0.1", port_, "POST", "/api/show", {{"X-Tavlo", "1"}}).Status, 200);
  EXPECT_TRUE(waitUntil([&] { return desktopLibs(maps(hub.Pid())).size() == 5; }, 60s))
      << ::testing::PrintToString(desktopLibs(maps(hub.Pid()))) << hub.Output();
  EXPECT_TRUE(waitUntil(
      [&] {
        return runOut({"xwininfo", "-name", "Varnitel Hub"}, {{"DISPLAY", kDisplay}}).find("IsViewable") !=
               std::string::npos;
      },
      60s))
      << hub.Output();
  EXPECT_EQ(readFile(tmp_ / "opened"), "");
}

TEST_F(Desktop, WithoutTheModuleOrItsLibrariesThePanelOpensInTheBrowser) {
  struct Case {
    const char* Name;
    bool Module;             // the module beside the program
    const char* MissingLib;  // a library the module needs that is not there
  };
  for (const Case& c : {Case{"no module", false, nullptr},
                        Case{"a library of the module missing", true, "libvarnitel-missing-toolkit.so.3"}}) {
    SCOPED_TRACE(c.Name);
    // The program alone in a folder of its own, as the service package installs it.
    TempDir app;
    std::filesystem::copy_file(hubBinary(), app / "varnitel-tavlo");
    if (c.Module) {
      std::filesystem::path module = std::filesystem::path(hubBinary()).parent_path() / "varnitel-tavlo-desktop.so";
      std::filesystem::copy_file(module, app / "varnitel-tavlo-desktop.so");
      ASSERT_EQ(ChildProcess({"patchelf", "--add-needed", c.MissingLib, app / "varnitel-tavlo-desktop.so"}).Wait(30s),
                0);
    }
    ::unlink((tmp_ / "opened").c_str());
    ::unlink((tmp_ / "data/tavlo.log").c_str());
    ChildProcess hub({app / "varnitel-tavlo", "-open"}, env());
    ASSERT_TRUE(waitForPort("127.0.0.1", port_, 60s)) << hub.Output();
    EXPECT_TRUE(waitUntil([&] { return readFile(tmp_ / "opened") == panel() + "\n"; }, 60s))
        << readFile(tmp_ / "opened") << hub.Output();
    std::string out = hub.Output();
    EXPECT_NE(out.find("Masaüstü modülü yüklenemedi: "), std::string::npos) << out;
    if (c.MissingLib) {
      EXPECT_NE(out.find(c.MissingLib), std::string::npos) << out;
    }
    EXPECT_NE(out.find("Bildirim alanı simgesi bu sistemde yok; simgesiz çalışılıyor"), std::string::npos) << out;
    EXPECT_NE(out.find("Panel penceresi açılamadı — panel tarayıcıda açılıyor"), std::string::npos) << out;
    EXPECT_EQ(request("127.0.0.1", port_, "GET", "/").Status, 200);
    EXPECT_EQ(desktopLibs(maps(hub.Pid())), std::vector<std::string>{});
    hub.Stop();
  }
}

// A link of the page that leaves the panel (the phone app's store page, the download page) opens
// in the user's browser; the window keeps its cookies in the data folder, not only in memory.
TEST_F(Desktop, LinksLeavingThePanelOpenInTheBrowser) {
  ChildProcess hub({hubBinary(), "-open", "-no-tray"}, env());
  ASSERT_TRUE(waitForPort("127.0.0.1", port_, 60s)) << hub.Output();
  const std::string link = "App Store'dan indir ›";
  std::string page;
  // Worked through the accessibility bus, as a user's click: the link is there once the page is.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto p = startPythonTool("atspi_page.py", {"varnitel-tavlo", "text"}, env());
        p->Wait(30s);
        page = p->Output();
        return page.find("link\t" + link) != std::string::npos;
      },
      90s))
      << page << hub.Output();
  std::smatch href;
  const std::string html = request("127.0.0.1", port_, "GET", "/").Body;
  ASSERT_TRUE(std::regex_search(html, href, std::regex("href=\"(https://[^\"]+)\" target=\"_blank\"[^>]*>" + link)));
  auto click = startPythonTool("atspi_page.py", {"varnitel-tavlo", "click", link}, env());
  ASSERT_EQ(click->Wait(30s), 0) << click->Output();
  EXPECT_TRUE(waitUntil([&] { return readFile(tmp_ / "opened") == href[1].str() + "\n"; }, 30s))
      << readFile(tmp_ / "opened") << hub.Output();
  // The window itself stays on the panel: still one window, showing the sign-in page.
  auto again = startPythonTool("atspi_page.py", {"varnitel-tavlo", "text"}, env());
  again->Wait(30s);
  EXPECT_NE(again->Output().find("link\t" + link), std::string::npos) << again->Output();
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "data/webview/cookies.sqlite"));
}
