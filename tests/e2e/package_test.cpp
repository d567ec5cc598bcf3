// The service edition: the Debian package built by scripts/package.sh, its contents and control
// data, its systemd unit, and the program started from the unpacked package with the unit's
// environment. (No systemd runs here: the unit is checked by systemd-analyze and its settings
// are applied by hand.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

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

RunResult run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  ChildProcess p(std::move(argv), std::move(env));
  RunResult r;
  r.Code = p.Wait(300s);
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

// The package is built once for the program's cases.
TempDir* g_dir = nullptr;
std::string* g_deb = nullptr;

class Package : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = new TempDir();
    RunResult r = run({"bash", sourcePath("scripts/package.sh"), TAVLO_BINARY_DIR, g_dir->Path()},
                      {{"TAVLO_DEB_COMPRESSION", "gzip"}});
    ASSERT_EQ(r.Code, 0) << r.Output;
    g_deb = new std::string(r.Output.substr(0, r.Output.find('\n')));
  }
  static void TearDownTestSuite() {
    delete g_deb;
    delete g_dir;
  }
};

}  // namespace

TEST_F(Package, ContentsAndControlData) {
  ASSERT_TRUE(std::regex_search(*g_deb, std::regex(R"(/varnitel-tavlo_0\.9\.7_[a-z0-9]+\.deb$)"))) << *g_deb;
  RunResult contents = run({"dpkg-deb", "-c", *g_deb});
  ASSERT_EQ(contents.Code, 0) << contents.Output;
  EXPECT_TRUE(std::regex_search(contents.Output, std::regex(R"(-rwxr-xr-x root/root .* \./opt/varnitel-tavlo/varnitel-tavlo\n)")))
      << contents.Output;
  EXPECT_TRUE(std::regex_search(contents.Output, std::regex(R"(-rw-r--r-- root/root .* \./lib/systemd/system/varnitel-tavlo\.service\n)")))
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
  std::map<std::string, std::string> env = {{"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""},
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
  writeFile(state / "settings.json",
            "{\"panelHost\": \"127.0.0.130\", \"panelPort\": " + std::to_string(port) + "}");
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
      {"", false, service.Path(), own},                        // an ordinary user: their own hub
      {"", true, empty / "none", own},                         // root without the service
      {empty.Path(), true, service.Path(), own},               // an explicit folder wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setupCodeSettingsPath(c.Env, c.Root, c.ServiceDir), c.Want) << c.Env << " " << c.Root;
  }
}
