// The shared connection against real peers: two simulated printers whose brokers (mosquitto)
// take a single client on the printer's port, the hub's monitors holding that one place each,
// and the hub's own broker (Debian's mosquitto with the hub's plugin) serving unmodified tools:
// mosquitto_sub and a paho-mqtt client, as the integrations use. Every report the printer sends
// reaches every tool byte for byte, a tool's request reaches the printer, a wrong access code is
// refused, and a tool of one printer gets nothing of the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "devices/bambu/bambu_monitor.h"
#include "devices/bambu/bambu_share.h"
#include "support/bambu_peers.h"
#include "support/python_tool.h"
#include "support/recording_sink.h"
#include "support/run_quiet.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCodeA = "24681357";
constexpr const char* kCodeB = "97531864";
constexpr const char* kHub = "127.0.0.202";

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The payloads (as hexadecimal) of every "msg TOPIC HEX" line a client printed for `topic`.
std::vector<std::string> received(const std::string& output, const std::string& topic) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const std::string head = "msg " + topic + " ";
    if (line.starts_with(head)) out.push_back(line.substr(head.size()));
  }
  return out;
}

int lines(const std::string& output, const std::string& prefix) {
  int n = 0;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

BambuOptions quick(BambuShare* share) {
  BambuOptions o;
  o.FirstRetry = 200ms;
  o.ReconnectMin = 100ms;
  o.ReconnectMax = 400ms;
  o.ConnectTimeout = 3s;
  o.Fetch = [](const PrinterInfo&, const std::string&, const std::string&) { return std::optional<SliceInfo>(); };
  o.Share = share;
  return o;
}

// A paho-mqtt tool of the shared connection (tools/share_client.py).
class Tool {
 public:
  Tool(const std::string& code, std::vector<std::string> topics) {
    std::vector<std::string> argv = {"--host", kHub, "--port", "8883", "--code", code, "--commands", dir_ / "commands"};
    for (auto& t : topics) argv.insert(argv.end(), {"--topic", t});
    proc_ = startPythonTool("share_client.py", argv);
  }
  std::string Output() const { return proc_->Output(); }
  bool Subscribed() {
    return waitUntil([&] { return Output().find("subscribed") != std::string::npos; }, 15s);
  }
  void Publish(const std::string& topic, const std::string& payload, int qos) {
    std::ofstream(dir_ / "commands", std::ios::app) << "pub " << topic << " " << qos << " " << payload << "\n";
  }
  pid_t Pid() const { return proc_->Pid(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
};

// Two printers, their monitors and the shared connection with both printers shared.
struct Farm {
  BambuBroker BrokerA{"127.0.0.200", kCodeA, 8883, 18883};
  BambuBroker BrokerB{"127.0.0.201", kCodeB, 8883, 18883};
  std::string SerialA = "01P00A200000200", SerialB = "01P00A201000201";
  TempDir Data;
  std::unique_ptr<BambuShare> Share;
  RecordingSink Sink;
  std::shared_ptr<BambuMonitor> A, B;
  std::unique_ptr<BambuSim> SimA, SimB;

  bool Start() {
    if (!BrokerA.Start() || !BrokerB.Start()) return false;
    SimA = std::make_unique<BambuSim>(BrokerA, std::vector<std::string>{SerialA});
    SimB = std::make_unique<BambuSim>(BrokerB, std::vector<std::string>{SerialB});
    if (!SimA->Ready() || !SimB->Ready()) return false;
    BambuShareOptions so;
    so.Host = kHub;
    so.Folder = Data / "share";
    so.Check = 100ms;
    Share = std::make_unique<BambuShare>(so);
    A = std::make_shared<BambuMonitor>(simPrinter(BrokerA.Ip(), SerialA, kCodeA), &Sink, quick(Share.get()));
    B = std::make_shared<BambuMonitor>(simPrinter(BrokerB.Ip(), SerialB, kCodeB), &Sink, quick(Share.get()));
    A->Start();
    B->Start();
    Share->SetShared({SerialA, SerialB});
    return waitUntil([&] { return A->ConnectedForTest() && B->ConnectedForTest() && Share->LinkUpForTest(); }, 20s);
  }
  ~Farm() {
    if (A) A->Stop();
    if (B) B->Stop();
    if (Share) Share->Stop();
  }
  // Publishes the file's bytes as they are on printer `b`'s report topic.
  static bool Report(const BambuBroker& b, const std::string& serial, const std::string& file) {
    return runQuiet({"mosquitto_pub", "-h", b.Ip(), "-p", std::to_string(b.SimPort()), "--cafile", b.Cert(),
                     "--insecure", "-u", "bblp", "-P", b.Code(), "-q", "1", "-t", "device/" + serial + "/report", "-f",
                     file});
  }
  std::unique_ptr<ChildProcess> Sub(const std::string& code, const std::string& topic) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "mosquitto_sub", "-h", kHub, "-p", "8883", "--cafile", Data / "share/cert.pem", "--insecure", "-u", "bblp", "-P",
        code, "-t", topic, "-F", "msg %t %x"});
  }
};

}  // namespace

TEST(BambuShare, ToolsGetEveryReportAsSentAndReachThePrinter) {
  Farm f;
  ASSERT_TRUE(f.Start()) << f.BrokerA.Log() << f.SimA->Output();
  // The printer takes one client, and the hub's monitor holds that place.
  auto direct = std::make_unique<ChildProcess>(std::vector<std::string>{
      "mosquitto_sub", "-h", f.BrokerA.Ip(), "-p", "8883", "--cafile", f.BrokerA.Cert(), "--insecure", "-u", "bblp",
      "-P", kCodeA, "-t", "device/" + f.SerialA + "/report", "-C", "1", "-W", "3"});
  auto code = direct->Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0) << "the printer took a second client: " << direct->Output();

  const std::string topicA = "device/" + f.SerialA + "/report";
  auto sub = f.Sub(kCodeA, topicA);
  Tool paho(kCodeA, {topicA});
  ASSERT_TRUE(paho.Subscribed()) << paho.Output();
  EXPECT_NE(paho.Output().find("subscribed 0"), std::string::npos) << paho.Output();
  // mosquitto_sub prints nothing until a message comes: a first report shows it is in place.
  ASSERT_TRUE(waitUntil([&] {
    Farm::Report(f.BrokerA, f.SerialA, sourcePath("tests/data/bambu/openbambuapi_mc_print_push_info_examples.jsonl"));
    return sub->Output().find("msg " + topicA) != std::string::npos;
  }, 20s)) << sub->Output();

  // Real reports, as the printer sends them (and one the hub itself cannot read).
  const std::vector<std::string> files = {
      sourcePath("tests/data/bambu/bambuboard_X1_printer2_RUNNING_compact.json"),
      sourcePath("tests/data/bambu/bamburs_A1mini_N1_pushall_IDLE_AMSlite_ipcamdev0.json"),
      sourcePath("tests/data/bambu/openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json"),
  };
  TempDir tmp;
  writeFile(tmp / "odd.json", "{\"print\":{\"subtask_name\":\"\xfd\xfc\"},  \"x\": [1,2,3] }\n");
  std::vector<std::string> sent;
  for (int round = 0; round < 3; ++round) {
    for (const auto& file : files) {
      ASSERT_TRUE(Farm::Report(f.BrokerA, f.SerialA, file));
      sent.push_back(hex(readAll(file)));
    }
    ASSERT_TRUE(Farm::Report(f.BrokerA, f.SerialA, tmp / "odd.json"));
    sent.push_back(hex(readAll(tmp / "odd.json")));
  }
  auto tail = [&](const std::vector<std::string>& got) {
    // What came after the readiness probes, in order.
    auto it = std::find(got.begin(), got.end(), sent.front());
    return std::vector<std::string>(it, got.end());
  };
  EXPECT_TRUE(waitUntil([&] { return tail(received(paho.Output(), topicA)).size() >= sent.size(); }, 20s));
  EXPECT_TRUE(waitUntil([&] { return tail(received(sub->Output(), topicA)).size() >= sent.size(); }, 20s));
  EXPECT_EQ(tail(received(paho.Output(), topicA)), sent);
  EXPECT_EQ(tail(received(sub->Output(), topicA)), sent);
  // The hub's own monitor read them too.
  EXPECT_EQ(f.A->Summary()["status"], "idle");
  EXPECT_EQ(f.A->StateForTest()["ams"]["tray_exist_bits"], "e");

  // Requests from a tool reach the printer, which answers every tool.
  const int before = f.SimA->Count(f.SerialA + " pushall");
  paho.Publish("device/" + f.SerialA + "/request", R"({"pushing":{"sequence_id":"77","command":"pushall"}})", 0);
  paho.Publish("device/" + f.SerialA + "/request",
               R"({"print":{"sequence_id":"4242","command":"pause","param":""}})", 1);
  EXPECT_TRUE(waitUntil([&] { return f.SimA->Count(f.SerialA + " pushall") > before; }, 10s)) << f.SimA->Output();
  EXPECT_TRUE(waitUntil([&] { return f.SimA->Count(f.SerialA + " pause 4242") == 1; }, 10s)) << f.SimA->Output();
  EXPECT_TRUE(waitUntil([&] { return paho.Output().find("published") != std::string::npos; }, 5s));
  // A request for the other printer, or a report from a tool, is refused by the broker.
  paho.Publish("device/" + f.SerialB + "/request", R"({"pushing":{"sequence_id":"78","command":"pushall"}})", 0);
  paho.Publish(topicA, R"({"print":{"gcode_state":"FAILED"}})", 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(f.SimB->Count(f.SerialB + " pushall"), 1) << f.SimB->Output();  // the hub's own only
  EXPECT_EQ(received(sub->Output(), topicA).back().find(hex("FAILED")), std::string::npos);
}

TEST(BambuShare, WrongCodesAreRefusedAndPrintersStayApart) {
  Farm f;
  ASSERT_TRUE(f.Start()) << f.BrokerA.Log();
  const std::string topicA = "device/" + f.SerialA + "/report", topicB = "device/" + f.SerialB + "/report";
  // A wrong code, or no printer's code, is refused at sign-in.
  auto wrong = std::make_unique<ChildProcess>(std::vector<std::string>{
      "mosquitto_sub", "-h", kHub, "-p", "8883", "--cafile", f.Data / "share/cert.pem", "--insecure", "-u", "bblp", "-P",
      "00000000", "-t", topicA});
  auto code = wrong->Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(wrong->Output().find("not authorised"), std::string::npos) << wrong->Output();
  Tool refused(kCodeA + std::string("9"), {topicA});
  EXPECT_TRUE(waitUntil([&] { return refused.Output().find("refused 5") != std::string::npos; }, 15s))
      << refused.Output();

  // A's tool asks for everything and for B by name: it gets A's reports and nothing of B's.
  Tool greedy(kCodeA, {"#", topicB});
  ASSERT_TRUE(greedy.Subscribed()) << greedy.Output();
  EXPECT_NE(greedy.Output().find("subscribed 0 128"), std::string::npos) << greedy.Output();
  Tool other(kCodeB, {topicB});
  ASSERT_TRUE(other.Subscribed());
  const std::string report = sourcePath("tests/data/bambu/bambuboard_X1_printer2_RUNNING_compact.json");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Farm::Report(f.BrokerB, f.SerialB, report));
    ASSERT_TRUE(Farm::Report(f.BrokerA, f.SerialA, report));
  }
  EXPECT_TRUE(waitUntil([&] { return received(other.Output(), topicB).size() >= 5; }, 15s)) << other.Output();
  EXPECT_TRUE(waitUntil([&] { return received(greedy.Output(), topicA).size() >= 5; }, 15s)) << greedy.Output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lines(greedy.Output(), "msg " + topicB), 0) << greedy.Output();
  EXPECT_EQ(lines(greedy.Output(), "msg ") - lines(greedy.Output(), "msg " + topicA), 0);

  // B no longer shared: its tool is sent away and cannot come back; A's stays.
  f.Share->SetShared({f.SerialA});
  EXPECT_TRUE(waitUntil([&] { return other.Output().find("lost") != std::string::npos; }, 10s)) << other.Output();
  Tool late(kCodeB, {topicB});
  EXPECT_TRUE(waitUntil([&] { return late.Output().find("refused 5") != std::string::npos; }, 15s)) << late.Output();
  EXPECT_EQ(greedy.Output().find("lost"), std::string::npos);
}

// A tool that stops reading loses reports; the printer's session, the hub's monitor and the other
// tools go on as before.
TEST(BambuShare, ASlowToolSlowsNobody) {
  Farm f;
  ASSERT_TRUE(f.Start());
  const std::string topicA = "device/" + f.SerialA + "/report";
  Tool slow(kCodeA, {topicA});
  ASSERT_TRUE(slow.Subscribed());
  // The quick one counts what it gets and ends after the 300th.
  auto quickTool = std::make_unique<ChildProcess>(std::vector<std::string>{
      "mosquitto_sub", "-h", kHub, "-p", "8883", "--cafile", f.Data / "share/cert.pem", "--insecure", "-u", "bblp", "-P",
      kCodeA, "-t", topicA, "-F", "%t", "-C", "300"});
  ::kill(slow.Pid(), SIGSTOP);
  // 300 reports of 30 KB each: far more than the stopped tool's queue and socket can hold.
  const std::string big =
      R"({"print":{"gcode_state":"RUNNING","subtask_name":"slow","note":")" + std::string(30000, 'n') + R"("}})";
  TempDir tmp;
  std::string many;
  for (int i = 0; i < 300; ++i) many += big + "\n";
  writeFile(tmp / "many.txt", many);
  // Once mosquitto_sub is in place (it prints nothing before the first message).
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(runQuiet({"sh", "-c",
                        "mosquitto_pub -h " + f.BrokerA.Ip() + " -p " + std::to_string(f.BrokerA.SimPort()) +
                            " --cafile " + f.BrokerA.Cert() + " --insecure -u bblp -P " + kCodeA + " -q 1 -t " +
                            topicA + " -l < " + (tmp / "many.txt")}));
  auto done = quickTool->Wait(30s);
  ASSERT_TRUE(done) << lines(quickTool->Output(), topicA);
  EXPECT_EQ(*done, 0);
  EXPECT_EQ(lines(quickTool->Output(), topicA), 300);
  EXPECT_EQ(f.A->Summary()["file"], "slow");
  EXPECT_TRUE(f.A->ConnectedForTest());
  // The hub's printer session is as prompt as ever: a command goes out and is answered.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.A->Command("pause"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::kill(slow.Pid(), SIGCONT);
}

// Without a broker to run, the printer is watched as ever and the panel is told why tools cannot
// reach it; nothing is retried faster than the back-off.
TEST(BambuShare, WithoutABrokerThePanelIsToldWhy) {
  TempDir data;
  BambuShareOptions so;
  so.Host = kHub;
  so.Folder = data / "share";
  so.Broker = "/nonexistent/mosquitto";
  so.Check = 50ms;
  BambuShare share(so);
  auto port = share.Attach("01P00A209000209", kCodeA, [](std::string_view, int) {});
  share.SetShared({"01P00A209000209"});
  ASSERT_TRUE(waitUntil([&] { return share.Status().contains("problem"); }, 10s)) << share.Status().dump();
  EXPECT_EQ(share.Status()["running"], false);
  EXPECT_NE(share.Status()["problem"].get<std::string>().find("bulunamadı"), std::string::npos);
  EXPECT_FALSE(port->Shared());
  // The certificate was made and is kept for the next start.
  EXPECT_NE(readFile(data / "share/cert.pem").find("BEGIN CERTIFICATE"), std::string::npos);
  share.Detach(port);
}
