// The demo command run as a newcomer would, headless: the local account, three simulated Bambu
// Lab and two Creality printers, the relay and the hub signed in through its panel. Checked from
// outside only: the panel's status API, the account's documents, screenshots of the panel in
// headless Chromium; then Ctrl-C must leave no process, port or file behind, and a second run
// right after must start again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/http_client.h"
#include "base/record.h"
#include "support/raw_http.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

const std::string kAccount = "127.0.3.1";
// Every fixed address and port the demo serves on: all must be closed once it stopped. (Its own
// Cloud Firestore emulator on :8081 is not started under ctest, where it uses the run's.)
const std::vector<std::pair<std::string, int>> kFixedPorts = {
    {kAccount, 9099},        {kAccount, 8080},        {kAccount, 8081},        {kAccount, 8443},
    {kAccount, 8444},        {"127.0.3.11", 8883},    {"127.0.3.11", 990},     {"127.0.3.11", 322},
    {"127.0.3.12", 8883},    {"127.0.3.12", 990},     {"127.0.3.12", 6000},    {"127.0.3.13", 8883},
    {"127.0.3.13", 990},     {"127.0.3.13", 6000},    {"127.0.3.21", 9999},    {"127.0.3.21", 8080},
    {"127.0.3.21", 8000},    {"127.0.3.22", 9999},    {"127.0.3.22", 8080},    {"127.0.3.22", 8000}};

// The value after `label` on the demo's output, up to the end of its line (or the first blank).
std::string field(const std::string& out, const std::string& label) {
  size_t at = out.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  while (at < out.size() && out[at] == ' ') ++at;
  size_t end = out.find_first_of(" \n", at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Processes whose environment carries the demo run's mark (every descendant inherits it).
std::vector<std::string> processesOf(const std::string& mark) {
  std::vector<std::string> found;
  const std::string needle = "VARNITEL_DEMO_RUN=" + mark;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = readFile(entry.path() / "environ");
    for (size_t start = 0; start < env.size();) {
      size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      if (env.compare(start, end - start, needle) == 0) {
        std::string cmd = readFile(entry.path() / "cmdline");
        for (char& c : cmd) c = c == '\0' ? ' ' : c;
        found.push_back(pid + " " + cmd);
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

// Every document of the demo's database (the URL it shows as "Database:") under `prefix`, as
// {path: {"fields": ...}}, read as the emulator's owner through the demo's proxy.
Record accountDocs(const std::string& database, const std::string& prefix) {
  HttpRequest req;
  req.Method = "POST";
  req.URL = database + ":runQuery";
  req.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer owner"}};
  req.Body = R"({"structuredQuery":{"from":[{"allDescendants":true}]}})";
  req.MaxBody = 64 << 20;
  req.Timeout = 5s;
  auto resp = httpDo(req);
  if (!resp || resp->Status != 200) return nullptr;
  Record answer = Record::parse(resp->Body, nullptr, false);
  Record out = Record::object();
  const std::string names = database.substr(database.find("/v1/") + 4) + "/";
  for (const auto& entry : answer.is_array() ? answer : Record::array()) {
    if (!entry.is_object() || !entry.contains("document")) continue;
    std::string path = getString(entry["document"], "name");
    if (!path.starts_with(names) || !path.substr(names.size()).starts_with(prefix)) continue;
    out[path.substr(names.size())] = {{"fields", entry["document"].value("fields", Record::object())}};
  }
  return out;
}

// The demo's event documents of one type.
std::vector<Record> eventsOf(const Record& docs, const std::string& type) {
  std::vector<Record> out;
  if (!docs.is_object()) return out;
  for (const auto& [path, doc] : docs.items()) {
    if (path.find("/events/") != std::string::npos && doc["fields"]["type"]["stringValue"] == type) {
      out.push_back(doc["fields"]);
    }
  }
  return out;
}

// A finished print whose job carries grams per colour.
bool hasGramsPerColour(const Record& event) {
  const Record& values = event["job"]["mapValue"]["fields"]["filaments"]["arrayValue"]["values"];
  if (!values.is_array() || values.empty()) return false;
  for (const auto& v : values) {
    const Record& f = v["mapValue"]["fields"];
    const Record& g = f["grams"];
    auto [grams, ok] = num(g.contains("doubleValue") ? g["doubleValue"] : g.value("integerValue", Record("0")));
    if (!ok || grams <= 0 || getString(f["colorHex"], "stringValue").size() != 7) return false;
  }
  return true;
}

class Demo {
 public:
  explicit Demo(int panelPort, int seconds)
      : proc_({"/usr/bin/python3", sourcePath("tools/demo.py"), "--hub", hubBinary(), "--panel-port",
               std::to_string(panelPort), "--seconds", std::to_string(seconds)}) {}

  // Waits for the banner: the hub serves its panel and is signed in.
  bool Up() {
    return waitUntil([&] { return Output().find("Panel:") != std::string::npos || !proc_.Running(); }, 300s) &&
           proc_.Running();
  }
  std::string Output() const { return proc_.Output(); }
  std::string Panel() const { return field(Output(), "Panel:"); }
  std::string Folder() const { return field(Output(), "files:"); }
  std::string Database() const { return field(Output(), "Database:"); }
  // Ctrl-C, then the exit code (nullopt when it does not end).
  std::optional<int> Interrupt() {
    ::kill(proc_.Pid(), SIGINT);
    return proc_.Wait(60s);
  }

 private:
  ChildProcess proc_;
};

}  // namespace

TEST(Demo, ShowsEveryPrinterLiveAndAFinishedPrintThenStopsCleanlyAndRunsAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "the demo serves FTPS as a local user and needs root";
  const int port = freePort("127.0.0.1");
  const std::string artifacts = std::string(TAVLO_BINARY_DIR) + "/artifacts";
  fs::create_directories(artifacts);
  fs::remove(artifacts + "/panel-demo-light.png");
  fs::remove(artifacts + "/panel-demo-dark.png");

  std::string folder, mark;
  {
    Demo demo(port, 240);
    ASSERT_TRUE(demo.Up()) << demo.Output();
    folder = demo.Folder();
    mark = fs::path(folder).filename();
    ASSERT_EQ(demo.Panel(), "http://127.0.0.1:" + std::to_string(port) + "/") << demo.Output();
    ASSERT_TRUE(demo.Database().starts_with("http://" + kAccount + ":8080/v1/projects/")) << demo.Output();
    ASSERT_TRUE(fs::is_directory(folder)) << demo.Output();
    EXPECT_FALSE(processesOf(mark).empty());

    // Through the panel's status: every printer of the account, each seen printing with progress.
    std::set<std::string> names, live;
    Record last;
    auto statusAllLive = [&] {
      RawResponse r = request("127.0.0.1", port, "GET", "/api/status");
      last = r.Json();
      if (r.Status != 200 || !last.is_object() || last["signedIn"] != true) return false;
      for (const auto& p : last["printers"]) {
        std::string name = getString(p, "name");
        names.insert(name);
        auto [progress, ok] = num(p.value("progress", Record(0)));
        if (getString(p, "status") == "printing" && ok && progress > 0 && getNum(p, "lastSeen") > 0) live.insert(name);
      }
      return live.size() == 5;
    };
    ASSERT_TRUE(waitUntil(statusAllLive, 150s)) << last.dump(1) << "\nlive: " << live.size() << "\n" << demo.Output();
    EXPECT_EQ(names, (std::set<std::string>{"Atölye X1 Carbon", "Ofis P1S", "Mutfak A1 mini", "Atölye K2 Plus",
                                            "Depo Ender-3 V3 KE"}));

    // In the account: a finished print with grams per colour, a spool change and a printer warning.
    Record docs;
    auto accountHasAll = [&] {
      docs = accountDocs(demo.Database(), "users/");
      auto finished = eventsOf(docs, "print_finished");
      bool grams = std::any_of(finished.begin(), finished.end(), hasGramsPerColour);
      return grams && !eventsOf(docs, "spool_changed").empty() && !eventsOf(docs, "hms").empty();
    };
    ASSERT_TRUE(waitUntil(accountHasAll, 150s)) << docs.dump(1) << "\n" << demo.Output();
    // The events also reached the terminal, one a line, as the account received them.
    const std::string finishedLine = "print_finished  Atölye X1 Carbon · madeni_para · 38 g  [#0000FF 7.26 g, ";
    EXPECT_TRUE(waitUntil([&] { return demo.Output().find(finishedLine) != std::string::npos; }, 10s)) << demo.Output();
    std::string out = demo.Output();
    EXPECT_NE(out.find("spool_changed"), std::string::npos) << out;
    EXPECT_NE(out.find("hms"), std::string::npos) << out;
    EXPECT_EQ(last["email"], "demo@varnitel.test");

    // Live jobs went over the relay too (the phone's fast path).
    HttpRequest relayReq;
    relayReq.URL = "http://" + kAccount + ":8444/_messages";
    relayReq.MaxBody = 256u << 20;
    auto relayMsgs = httpDo(relayReq);
    ASSERT_TRUE(relayMsgs.has_value());
    Record msgs = Record::parse(relayMsgs->Body, nullptr, false);
    int jobs = 0;
    for (const auto& m : msgs) jobs += getString(m["msg"], "t") == "job";
    EXPECT_GT(jobs, 0) << relayMsgs->Body.substr(0, 2000);
    relayReq.URL = "http://" + kAccount + ":8444/_errors";
    auto relayErrors = httpDo(relayReq);
    ASSERT_TRUE(relayErrors.has_value());
    EXPECT_EQ(Record::parse(relayErrors->Body, nullptr, false), Record::array()) << relayErrors->Body;

    // Screenshots of the panel with printers at work and the events so far, light and dark.
    ChildProcess node({"node", sourcePath("tests/e2e/demo_shots.mjs")},
                      {{"PANEL_URL", demo.Panel()}, {"ARTIFACTS", artifacts}, {"NODE_PATH", sourcePath("tests/node_modules")}});
    auto shot = node.Wait(120s);
    EXPECT_EQ(shot, 0) << node.Output();
    EXPECT_TRUE(fs::exists(artifacts + "/panel-demo-light.png"));
    EXPECT_TRUE(fs::exists(artifacts + "/panel-demo-dark.png"));

    auto code = demo.Interrupt();
    ASSERT_TRUE(code.has_value()) << demo.Output();
    EXPECT_EQ(*code, 0) << demo.Output();
    EXPECT_NE(demo.Output().find("Stopped; nothing left running."), std::string::npos) << demo.Output();
  }

  // Nothing left: no process of the run, no open port, no file.
  EXPECT_TRUE(processesOf(mark).empty()) << ::testing::PrintToString(processesOf(mark));
  EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_FALSE(waitForPort("127.0.0.1", port, 0ms));
  for (const auto& [host, p] : kFixedPorts) EXPECT_FALSE(waitForPort(host, p, 0ms)) << host << ":" << p;

  // Run again straight away: the same addresses and ports are taken again and the hub signs in.
  Demo again(port, 120);
  ASSERT_TRUE(again.Up()) << again.Output();
  EXPECT_EQ(request("127.0.0.1", port, "GET", "/api/status").Json()["signedIn"], true);
  std::string folder2 = again.Folder();
  auto code = again.Interrupt();
  ASSERT_TRUE(code.has_value()) << again.Output();
  EXPECT_EQ(*code, 0) << again.Output();
  EXPECT_TRUE(processesOf(fs::path(folder2).filename()).empty());
  EXPECT_FALSE(fs::exists(folder2));
}
