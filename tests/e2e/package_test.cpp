// The service edition: the Debian package built by scripts/package.sh, its contents and control
// data, its systemd unit, and the program started from the unpacked package with the unit's
// environment. (No systemd runs here: the unit is checked by systemd-analyze and its settings
// are applied by hand; scripts/systemd_test.sh installs the package under a real systemd.)
// The desktop edition's package: the same program with the desktop module and what it needs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "app/subcommands.h"
#include "core/settings.h"
#include "support/raw_http.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

struct RunResult {
  std::optional<int> Code;
  std::string Output;
};

RunResult run(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
              std::chrono::seconds timeout = 300s) {
  ChildProcess p(std::move(argv), std::move(env));
  RunResult r;
  r.Code = p.Wait(timeout);
  r.Output = p.Output();
  return r;
}

// Values of "Key=" lines of a unit file, in order.
std::vector<std::string> unitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

// Packages of the desktop stack and of a display: none may be a dependency of the service.
bool guiPackage(const std::string& name) {
  for (const char* gui : {"libgtk", "libgdk", "libwebkit", "libjavascriptcoregtk", "libayatana", "libappindicator",
                          "libx11", "libxcb", "libwayland", "libcairo", "libpango", "libatk", "libepoxy", "libsoup"}) {
    if (name.starts_with(gui)) return true;
  }
  return false;
}

// The package names of a Depends field ("a (>= 1), b | c").
std::vector<std::string> dependNames(const std::string& field) {
  std::vector<std::string> out;
  static const std::regex kName(R"((?:^|[,|]) *([a-z0-9][a-z0-9+.-]*))");
  for (auto it = std::sregex_iterator(field.begin(), field.end(), kName); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::string controlField(const std::string& info, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(info, m, std::regex(" " + name + ": ([^\n]*)\n"))) return "";
  return m[1];
}

// The libraries a program or module names (its DT_NEEDED entries).
std::vector<std::string> needed(const std::string& path) {
  std::vector<std::string> out;
  ChildProcess p({"readelf", "-d", path});
  p.Wait(60s);
  std::string text = p.Output();
  static const std::regex kNeeded(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kNeeded); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// A file's size and modification time, as text.
std::string stampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// The packages are built once for the program's cases.
std::string* g_deb = nullptr;
std::string* g_desktopDeb = nullptr;

class Package : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each case runs in a process of its own; the packages of a sanitizer build take minutes, so
    // they are made once for this build of the program and kept beside it.
    const std::string cache = std::string(TAVLO_BINARY_DIR) + "/package_test_debs";
    const std::string stamp = cache + "/made-from";
    const std::string from = stampOf(hubBinary()) + " " +
                             stampOf(std::string(TAVLO_BINARY_DIR) + "/src/varnitel-tavlo-desktop.so") + " " +
                             stampOf(sourcePath("scripts/package.sh"));
    RunResult r;
    if (readFile(stamp) == from) {
      r = {0, readFile(cache + "/list")};
    } else {
      std::filesystem::remove_all(cache);
      std::filesystem::create_directories(cache);
      r = run({"bash", sourcePath("scripts/package.sh"), TAVLO_BINARY_DIR, cache}, {{"TAVLO_DEB_COMPRESSION", "gzip"}},
              560s);
      ASSERT_EQ(r.Code, 0) << r.Output;
      writeFile(cache + "/list", r.Output);
      writeFile(stamp, from);
    }
    std::istringstream lines(r.Output);
    std::string line;
    std::vector<std::string> debs;
    while (std::getline(lines, line)) {
      if (line.ends_with(".deb")) debs.push_back(line);
    }
    ASSERT_EQ(debs.size(), 2u) << r.Output;  // the build here has the desktop module
    g_deb = new std::string(debs[0]);
    g_desktopDeb = new std::string(debs[1]);
  }
  static void TearDownTestSuite() {
    delete g_deb;
    delete g_desktopDeb;
  }
};

}  // namespace

TEST_F(Package, ContentsAndControlData) {
  ASSERT_TRUE(std::regex_search(*g_deb, std::regex(R"(/varnitel-tavlo_0\.9\.7_[a-z0-9]+\.deb$)"))) << *g_deb;
  RunResult contents = run({"dpkg-deb", "-c", *g_deb});
  ASSERT_EQ(contents.Code, 0) << contents.Output;
  EXPECT_TRUE(std::regex_search(contents.Output,
                                std::regex(R"(-rwxr-xr-x root/root .* \./opt/varnitel-tavlo/varnitel-tavlo\n)")))
      << contents.Output;
  EXPECT_TRUE(std::regex_search(
      contents.Output, std::regex(R"(-rw-r--r-- root/root .* \./lib/systemd/system/varnitel-tavlo\.service\n)")))
      << contents.Output;

  RunResult info = run({"dpkg-deb", "-I", *g_deb});
  ASSERT_EQ(info.Code, 0) << info.Output;
  for (const char* want : {" Package: varnitel-tavlo\n", " Version: 0.9.7\n", "postinst", "prerm", "postrm"}) {
    EXPECT_NE(info.Output.find(want), std::string::npos) << want << "\n" << info.Output;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info.Output, m, std::regex(R"( Depends: ([^\n]*)\n)"))) << info.Output;
  // The libraries the program links come from Debian packages, found by dpkg-shlibdeps.
  for (const char* dep : {"libc6 (>= ", "libcurl4", "libmosquitto1", "libssl3", "adduser"}) {
    EXPECT_NE(m[1].str().find(dep), std::string::npos) << dep << " in " << m[1];
  }
  // A box without a desktop gets no desktop stack: neither the module nor its libraries.
  for (const std::string& dep : dependNames(m[1])) EXPECT_FALSE(guiPackage(dep)) << dep << " in " << m[1];
  EXPECT_EQ(contents.Output.find("varnitel-tavlo-desktop"), std::string::npos) << contents.Output;
  TempDir root;
  ASSERT_EQ(run({"dpkg-deb", "-x", *g_deb, root.Path()}).Code, 0);
  for (const std::string& lib : needed(root / "opt/varnitel-tavlo/varnitel-tavlo")) {
    EXPECT_FALSE(guiPackage(lib)) << lib;
    EXPECT_EQ(lib.find("libgst"), std::string::npos) << lib;  // the program loads GStreamer at run time
  }
  // GStreamer only for the Creality cameras' WebRTC video: the module beside the program needs
  // it, and the package recommends it rather than depending on it.
  EXPECT_TRUE(std::regex_search(
      contents.Output, std::regex(R"(-rw-r--r-- root/root .* \./opt/varnitel-tavlo/varnitel-tavlo-video\.so\n)")))
      << contents.Output;
  std::vector<std::string> videoLibs = needed(root / "opt/varnitel-tavlo/varnitel-tavlo-video.so");
  EXPECT_NE(std::find(videoLibs.begin(), videoLibs.end(), "libgstwebrtc-1.0.so.0"), videoLibs.end());
  for (const std::string& dep : dependNames(m[1])) EXPECT_EQ(dep.find("gstreamer"), std::string::npos) << dep;
  std::vector<std::string> recommends = dependNames(controlField(info.Output, "Recommends"));
  for (const char* want : {"libgstreamer-plugins-bad1.0-0", "gstreamer1.0-plugins-bad", "gstreamer1.0-plugins-good",
                           "gstreamer1.0-nice"}) {
    EXPECT_NE(std::find(recommends.begin(), recommends.end(), want), recommends.end()) << want << "\n" << info.Output;
  }
  // The maintainer scripts are valid shell.
  TempDir ctl;
  ASSERT_EQ(run({"dpkg-deb", "-e", *g_deb, ctl.Path()}).Code, 0);
  for (const char* s : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(run({"sh", "-n", ctl / s}).Code, 0) << s;
  }
  EXPECT_NE(readFile(ctl / "postrm").find("rm -rf /var/lib/varnitel-tavlo"), std::string::npos);
}

TEST_F(Package, UnitIsValidAndItsProgramAnswersThePanel) {
  TempDir root;
  ASSERT_EQ(run({"dpkg-deb", "-x", *g_deb, root.Path()}).Code, 0);
  std::string unitPath = root / "lib/systemd/system/varnitel-tavlo.service";
  std::string unit = readFile(unitPath);
  EXPECT_EQ(unitValues(unit, "StateDirectory"), std::vector<std::string>{"varnitel-tavlo"});
  EXPECT_EQ(unitValues(unit, "User"), std::vector<std::string>{"varnitel-tavlo"});
  EXPECT_EQ(unitValues(unit, "Restart"), std::vector<std::string>{"on-failure"});
  for (const char* k : {"NoNewPrivileges", "ProtectHome", "PrivateTmp"}) {
    EXPECT_EQ(unitValues(unit, k), std::vector<std::string>{"yes"}) << k;
  }
  EXPECT_EQ(unitValues(unit, "ProtectSystem"), std::vector<std::string>{"strict"});

  // systemd-analyze checks the unit inside the unpacked tree (the program it names must be
  // there), with this system's own units beside it for the targets it depends on. It reports
  // unknown keys and bad values on its output without failing, so the output must be empty.
  ASSERT_EQ(run({"mkdir", "-p", root / "usr/lib/systemd", root / "tmp"}).Code, 0);
  ASSERT_EQ(run({"cp", "-r", "/usr/lib/systemd/system", root / "usr/lib/systemd/"}).Code, 0);
  RunResult verify = run({"systemd-analyze", "verify", "--root=" + root.Path(), "--man=no", "varnitel-tavlo.service"});
  EXPECT_EQ(verify.Code, 0) << verify.Output;
  EXPECT_EQ(verify.Output, "");

  // The unit's command and environment, with the state folder moved into a temporary one.
  auto exec = unitValues(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0], "/opt/varnitel-tavlo/varnitel-tavlo -no-tray");
  TempDir state;
  std::map<std::string, std::string> env = {{"DISPLAY", ""},
                                            {"DBUS_SESSION_BUS_ADDRESS", ""},
                                            {"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/m.json"},
                                            {"TAVLO_DEV_PRINTERS_JSON", ""}};
  for (const std::string& e : unitValues(unit, "Environment")) {
    auto eq = e.find('=');
    std::string value = e.substr(eq + 1);
    if (value == kServiceDataDir) value = state.Path();
    env[e.substr(0, eq)] = value;
  }
  ASSERT_EQ(env["TAVLO_DATA_DIR"], state.Path());
  int port = freePort("127.0.0.130");
  writeFile(state / "settings.json", "{\"panelHost\": \"127.0.0.130\", \"panelPort\": " + std::to_string(port) + "}");
  ChildProcess hub({root / "opt/varnitel-tavlo/varnitel-tavlo", "-no-tray"}, env);
  ASSERT_TRUE(waitForPort("127.0.0.130", port, 60s)) << hub.Output();
  RawResponse page = request("127.0.0.130", port, "GET", "/");
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("Varnitel"), std::string::npos);
  // Not a loopback panel: a setup code was made, logged to the journal's stream, and the
  // packaged program prints it from the same folder.
  std::smatch m;
  std::string out = hub.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Panel kurulum kodu: (\d{6}))"))) << out;
  RunResult code = run({root / "opt/varnitel-tavlo/varnitel-tavlo", "setup-code"}, env);
  EXPECT_EQ(code.Output, m[1].str() + "\n");
  EXPECT_EQ(out.find("Bildirim alanı simgesi"), std::string::npos);  // -no-tray says nothing of it
}

TEST_F(Package, DesktopPackageAddsTheModuleAndItsLibraries) {
  ASSERT_TRUE(std::regex_search(*g_desktopDeb, std::regex(R"(/varnitel-tavlo-desktop_0\.9\.7_[a-z0-9]+\.deb$)")))
      << *g_desktopDeb;
  RunResult contents = run({"dpkg-deb", "-c", *g_desktopDeb});
  ASSERT_EQ(contents.Code, 0) << contents.Output;
  for (const char* want : {R"(-rwxr-xr-x root/root .* \./opt/varnitel-tavlo/varnitel-tavlo\n)",
                           R"(-rw-r--r-- root/root .* \./opt/varnitel-tavlo/varnitel-tavlo-desktop\.so\n)",
                           R"( \./usr/bin/varnitel-tavlo -> /opt/varnitel-tavlo/varnitel-tavlo\n)",
                           R"( \./usr/share/applications/varnitel-tavlo\.desktop\n)",
                           R"( \./usr/share/icons/hicolor/256x256/apps/varnitel-tavlo\.png\n)",
                           R"( \./etc/xdg/autostart/varnitel-tavlo\.desktop\n)"}) {
    EXPECT_TRUE(std::regex_search(contents.Output, std::regex(want))) << want << "\n" << contents.Output;
  }
  // Each user's own hub: no system service beside it.
  EXPECT_EQ(contents.Output.find("systemd"), std::string::npos) << contents.Output;

  RunResult info = run({"dpkg-deb", "-I", *g_desktopDeb});
  ASSERT_EQ(info.Code, 0) << info.Output;
  EXPECT_EQ(controlField(info.Output, "Package"), "varnitel-tavlo-desktop");
  EXPECT_EQ(controlField(info.Output, "Conflicts"), "varnitel-tavlo");
  std::vector<std::string> deps = dependNames(controlField(info.Output, "Depends"));
  for (const char* dep : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libcurl4", "libc6"}) {
    EXPECT_NE(std::find(deps.begin(), deps.end(), dep), deps.end()) << dep << " in " << info.Output;
  }

  // The module needs the toolkits; the program beside it does not.
  TempDir root;
  ASSERT_EQ(run({"dpkg-deb", "-x", *g_desktopDeb, root.Path()}).Code, 0);
  std::vector<std::string> moduleLibs = needed(root / "opt/varnitel-tavlo/varnitel-tavlo-desktop.so");
  EXPECT_NE(std::find(moduleLibs.begin(), moduleLibs.end(), "libgtk-3.so.0"), moduleLibs.end());
  for (const std::string& lib : needed(root / "opt/varnitel-tavlo/varnitel-tavlo"))
    EXPECT_FALSE(guiPackage(lib)) << lib;
}

TEST(SetupCodeFolder, RootFindsTheServiceSettings) {
  TempDir service, empty;
  writeFile(service / "settings.json", "{}");
  ScopedEnv data("TAVLO_DATA_DIR", empty.Path());
  struct Case {
    std::string Env;
    bool Root;
    std::string ServiceDir;
    std::string Want;
  };
  const std::string own = settingsPath();
  const Case cases[] = {
      {"", true, service.Path(), service / "settings.json"},  // sudo on a service machine
      {"", false, service.Path(), own},                       // an ordinary user: their own hub
      {"", true, empty / "none", own},                        // root without the service
      {empty.Path(), true, service.Path(), own},              // an explicit folder wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setupCodeSettingsPath(c.Env, c.Root, c.ServiceDir), c.Want) << c.Env << " " << c.Root;
  }
}
