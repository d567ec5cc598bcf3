// Opening the browser: the real xdg-open in its generic mode, with a stand-in browser named by
// $BROWSER (what xdg-open runs when no desktop is detected).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/log.h"
#include "base/platform.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// xdg-open runs the browser in the foreground; openBrowser must not wait for it to close.
TEST(OpenBrowser, ReturnsWhileTheBrowserStillRuns) {
  if (::access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "xdg-open is not installed";
  TempDir tmp;
  setupLogAt(tmp / "tavlo.log");
  const std::string browser = tmp / "browser";
  test::writeFile(browser, "#!/bin/sh\necho $$ > '" + tmp / "pid" + "'\necho \"$1\" > '" + tmp / "url" +
                               "'\nexec sleep 600\n");
  ::chmod(browser.c_str(), 0755);
  ScopedEnv envs[] = {{"BROWSER", browser},          {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_CURRENT_DESKTOP", std::nullopt},
                      {"DESKTOP_SESSION", std::nullopt}, {"KDE_FULL_SESSION", std::nullopt},
                      {"GNOME_DESKTOP_SESSION_ID", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  (void)envs;

  auto done = std::async(std::launch::async, [] { openBrowser("http://127.0.0.1:8765/"); });
  bool returned = done.wait_for(60s) == std::future_status::ready;
  ASSERT_TRUE(test::waitUntil([&] { return !test::readFile(tmp / "pid").empty(); }, 10s));
  pid_t pid = std::stoi(test::readFile(tmp / "pid"));
  bool browserRunning = ::kill(pid, 0) == 0;
  ::kill(pid, SIGKILL);  // the browser "closes"
  done.wait();
  EXPECT_TRUE(returned) << "waited for the browser";
  EXPECT_TRUE(browserRunning);
  EXPECT_EQ(test::readFile(tmp / "url"), "http://127.0.0.1:8765/\n");
  EXPECT_EQ(test::readFile(tmp / "tavlo.log").find("Tarayıcı açılamadı"), std::string::npos)
      << "a browser that runs is no failure";
}

}  // namespace
}  // namespace tavlo
