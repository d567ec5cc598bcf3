// The panel window of the desktop edition: the hub under a virtual display (Xvfb :91) with a
// private session bus, started with -open -no-tray, shows its panel in one window of its own; a
// show request raises that window instead of making another. The screen is saved to
// tests/artifacts/panel_window.png.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

TEST(PanelWindow, OneWindowShowsThePanel) {
  ChildProcess xvfb({"Xvfb", kDisplay, "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
  ASSERT_TRUE(waitUntil([] { return ::access("/tmp/.X11-unix/X91", F_OK) == 0; }, 15s));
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
  std::map<std::string, std::string> env = {
      {"TAVLO_DATA_DIR", tmp / "data"}, {"DISPLAY", kDisplay}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp / "bus"},
      {"PATH", tmp / "bin:" + std::getenv("PATH")}, {"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/m.json"},
      {"TAVLO_DEV_PRINTERS_JSON", ""}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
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
  EXPECT_TRUE(waitUntil([&] {
    auto p = startPythonTool("x_screenshot.py", {shot}, x);
    if (p->Wait(30s) != 0) return false;
    struct stat st {};
    return ::stat(shot.c_str(), &st) == 0 && st.st_size > 30000;
  }, 60s));
  ::mkdir(sourcePath("tests/artifacts").c_str(), 0755);
  writeFile(sourcePath("tests/artifacts/panel_window.png"), readFile(shot));

  // Two more show requests (as a second start sends): still one window.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(request("127.0.0.1", port, "POST", "/api/show", {{"X-Tavlo", "1"}}).Status, 200);
  }
  EXPECT_FALSE(waitUntil([&] { return count(runOut({"xwininfo", "-root", "-tree"}, x), "\"Varnitel Hub\"") > 1; }, 2s));
  EXPECT_EQ(count(runOut({"xwininfo", "-root", "-tree"}, x), "\"Varnitel Hub\""), 1);

  struct stat st {};
  EXPECT_EQ(::stat((tmp / "data/webview").c_str(), &st), 0);  // the browser data stays in the data folder
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(readFile(tmp / "opened"), "");
  EXPECT_EQ(hub.Output().find("tarayıcıda açılıyor"), std::string::npos) << hub.Output();
}
