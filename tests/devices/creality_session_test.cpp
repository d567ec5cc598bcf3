// The Creality monitor against the printer simulator (tools/creality_sim.py) on loopback port
// 9999: connection, the polling schedule, heart-beats, messages as the printers send them,
// commands written whole among the polling requests, reconnection with its waits, the read
// time-out and the message limit, and how soon every task has ended after Stop in each state.
// Each test has its own address; durations are shortened through the options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "devices/creality/creality_link.h"
#include "devices/creality/creality_monitor.h"
#include "devices/creality/ws_frames.h"
#include "support/creality_peers.h"
#include "support/recording_sink.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

PrinterInfo printer(const std::string& ip) {
  PrinterInfo p;
  p.ID = "doc-" + ip;
  p.Name = "Sim " + ip.substr(ip.rfind('.') + 1);
  p.Kind = "creality";
  p.IP = ip;
  return p;
}

CrealityOptions quick() {
  CrealityOptions o;
  o.PollActive = 150ms;
  o.PollIdle = 400ms;
  o.ReadGrace = 3s;
  o.Link.ReconnectFirst = 100ms;
  o.Link.ReconnectDoubleBelow = 800ms;
  o.Link.HandshakeTimeout = 2s;
  return o;
}

std::string fixture(const std::string& name) { return sourcePath("tests/data/creality/" + name); }

const std::string kReq = R"({"method":"get","params":{"ReqPrinterPara":1}})";
const std::string kBoxs = R"({"method":"get","params":{"boxsInfo":1}})";
const std::string kHist = R"({"method":"get","params":{"reqHistory":1}})";
const std::string kFiles = R"({"method":"get","params":{"reqGcodeFile":1}})";

// Stop() returns at once; what counts is how soon every task of the monitor has ended.
std::chrono::milliseconds timeStop(CrealityMonitor& m) {
  auto t0 = Clock::now();
  m.Stop();
  waitUntil([&] { return !m.TasksRunningForTest(); }, 5s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

int listenOn(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP peer that accepts and never says a word: a WebSocket handshake that hangs. Keeps what it
// accepted so that the hub's closing can be seen.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& ip) : fd_(listenOn(ip, 9999)) {
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
          int c = ::accept(fd_, nullptr, nullptr);
          std::lock_guard lk(mu_);
          if (c >= 0) conns_.push_back(c);
        }
      }
    });
  }
  ~SilentPeer() {
    done_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  size_t Accepted() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // True once the peer closed every accepted connection (what it wrote is read and dropped).
  bool AllClosed() {
    std::lock_guard lk(mu_);
    for (int c : conns_) {
      char b[4096];
      ssize_t n;
      while ((n = ::recv(c, b, sizeof b, MSG_DONTWAIT)) > 0) {
      }
      if (n != 0) return false;
    }
    return true;
  }

 private:
  int fd_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

// A TCP peer that accepts and closes at once (a dial that fails every time), noting when.
class RefusingPeer {
 public:
  explicit RefusingPeer(const std::string& ip) : fd_(listenOn(ip, 9999)) {
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5) == 1) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) continue;
          ::close(c);
          std::lock_guard lk(mu_);
          times_.push_back(Clock::now());
        }
      }
    });
  }
  ~RefusingPeer() { Close(); }
  void Close() {
    if (done_.exchange(true)) return;
    thread_.join();
    ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lk(mu_);
    return times_;
  }

 private:
  int fd_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

std::vector<double> gaps(const std::vector<double>& t) {
  std::vector<double> out;
  for (size_t i = 1; i < t.size(); ++i) out.push_back(t[i] - t[i - 1]);
  return out;
}

// Receipt times of one request text at the simulator.
std::vector<double> timesOf(CrealitySim& sim, const std::string& ip, const std::string& text) {
  std::vector<double> out;
  nlohmann::json got = sim.Call({{"cmd", "received"}, {"ip", ip}});
  for (auto& m : got["messages"]) {
    if (m["text"] == text) out.push_back(m["t"]);
  }
  return out;
}

}  // namespace

TEST(CrealitySession, ConnectsPollsAndFollowsThePrinter) {
  const std::string ip = "127.0.0.60";
  TempDir tmp;
  setupLogAt(tmp / "tavlo.log");
  CrealitySim sim({ip}, {fixture("creality2mqtt_K1SE_initial_snapshot_printing_reduced.json"), true, 0.3});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  RecordingSink sink;
  auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink, quick());
  EXPECT_EQ(m->Summary()["status"], "offline");
  m->Start();
  // The first message brings the state, the answer to the first request the slots.
  ASSERT_TRUE(waitUntil([&] {
    Record s = m->Summary();
    return s["status"] == "printing" && s["colors"].size() == 4;
  }, 10s)) << m->Summary().dump();
  Record s = m->Summary();
  EXPECT_EQ(s["file"], "Meta.gcode");
  EXPECT_EQ(s["progress"], 58.0);
  EXPECT_EQ(s["remainingMinutes"], 12);
  EXPECT_EQ(s["colors"], Record::array({"#FF0000", "#00FF00", "#0000FF", "#FFFFFF"}));
  EXPECT_NE(readFile(tmp / "tavlo.log").find("Creality bağlandı: Sim 60"), std::string::npos);

  // The first cycle asks for everything, in order; heart-beats are answered.
  ASSERT_TRUE(waitUntil([&] { return sim.Count(ip, "ok") >= 2 && sim.Count(ip, kReq) >= 7; }, 10s)) << sim.Output();
  auto got = sim.Received(ip);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4), (std::vector<std::string>{kReq, kBoxs, kHist, kFiles}));
  // While printing, the active period; every third cycle asks for the boxes.
  auto printing = gaps(timesOf(sim, ip, kReq));
  for (double g : printing) EXPECT_GE(g, 0.14);
  int req = sim.Count(ip, kReq), boxs = sim.Count(ip, kBoxs);
  EXPECT_NEAR(boxs, (req + 2) / 3, 1);
  EXPECT_NEAR(sim.Count(ip, kHist), (req + 9) / 10, 1);

  // Numbers as text, members inside "params", escaped slashes.
  ASSERT_TRUE(sim.State(ip, {{"state", 2}, {"printProgress", 100}, {"printFileName", "/usr/data/printer_data/gcodes/tall.gcode"}},
                        true, true));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "finished"; }, 5s)) << m->Summary().dump();
  EXPECT_EQ(m->Summary()["file"], "tall.gcode");
  // Not printing: the idle period.
  auto before = timesOf(sim, ip, kReq).size();
  ASSERT_TRUE(waitUntil([&] { return timesOf(sim, ip, kReq).size() >= before + 3; }, 10s));
  auto idle = gaps(timesOf(sim, ip, kReq));
  // Gaps are seen by the simulator, so a late read shortens the next gap: bound each one well
  // above the active period and their mean by the idle one.
  double sum = 0;
  for (size_t i = before; i < idle.size(); ++i) {
    EXPECT_GE(idle[i], 0.3) << i;
    sum += idle[i];
  }
  EXPECT_GE(sum / double(idle.size() - before), 0.38);

  // Malformed messages are ignored; the session goes on.
  for (std::string t : {"not json", "[1]", "ok", "{\"state\":"}) {
    ASSERT_TRUE(sim.Ok({{"cmd", "raw"}, {"ip", ip}, {"text", t}}));
  }
  ASSERT_TRUE(sim.State(ip, {{"state", 1}}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 5s));

  // Commands reach the printer and change its state.
  ASSERT_TRUE(m->Command("pause"));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "idle"; }, 5s));
  EXPECT_EQ(sim.Count(ip, R"({"method":"set","params":{"pause":1}})"), 1);
  ASSERT_TRUE(m->Command("resume"));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 5s));
  EXPECT_EQ(sim.Count(ip, R"({"method":"set","params":{"pause":0}})"), 1);
  ASSERT_TRUE(m->Command("stop"));
  ASSERT_TRUE(waitUntil([&] { return sim.PrinterState(ip)["state"] == 4; }, 5s));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "idle"; }, 5s));
  EXPECT_EQ(m->Command("home").error().Message, "bilinmeyen komut: home");
  EXPECT_NE(readFile(tmp / "tavlo.log").find("Uzaktan komut: pause → Sim 60"), std::string::npos);

  EXPECT_LT(timeStop(*m), 250ms);
  EXPECT_EQ(m->Summary()["status"], "offline");
  EXPECT_EQ(m->Command("pause").error().Message, "yazıcıya bağlı değil");
  // Nothing reaches the sink once stopped, and the end of the session is not logged.
  auto events = sink.Snapshot().size();
  auto lives = sink.LiveCount();
  ASSERT_TRUE(sim.State(ip, {{"state", 1}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.Snapshot().size(), events);
  EXPECT_EQ(sink.LiveCount(), lives);
  EXPECT_EQ(readFile(tmp / "tavlo.log").find("Creality bağlantısı yok"), std::string::npos);
}

TEST(CrealitySession, WritersNeverInterleave) {
  const std::string ip = "127.0.0.61";
  CrealitySim sim({ip}, {"", true, 0.02});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  ASSERT_TRUE(sim.State(ip, {{"state", 1}}));
  RecordingSink sink;
  CrealityOptions o = quick();
  o.PollActive = 10ms;
  o.PollIdle = 10ms;  // the commands pause and resume the printer
  auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 10s));
  // Commands from four threads, the polling task and the heart-beat answers all write at once.
  std::atomic<int> okCount{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) okCount += bool(m->Command((i + t) % 2 ? "pause" : "resume"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(okCount, 100);
  ASSERT_TRUE(waitUntil([&] {
    int n = 0;
    for (auto& t : sim.Received(ip)) n += t.find("\"set\"") != std::string::npos;
    return n == 100;
  }, 10s));
  // The polling task kept writing beside the commands (on a loaded machine it may have got few
  // turns while they ran, so wait for its requests rather than count them at one instant).
  EXPECT_TRUE(waitUntil([&] { return sim.Count(ip, kReq) > 5; }, 10s));
  // Every message arrived whole: the simulator read each as one JSON text or "ok".
  auto got = sim.Received(ip);
  int oks = 0;
  for (auto& t : got) {
    if (t == "ok") {
      ++oks;
      continue;
    }
    EXPECT_FALSE(nlohmann::json::parse(t, nullptr, false).is_discarded()) << t;
  }
  EXPECT_GT(oks, 0);
  EXPECT_LT(timeStop(*m), 250ms);
}

TEST(CrealitySession, ReconnectWaitsDoubleAndStartAgainAfterASession) {
  const std::string ip = "127.0.0.62";
  RecordingSink sink;
  CrealityOptions o = quick();
  o.Link.ReconnectDoubleBelow = 700ms;
  auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink, o);
  std::vector<Clock::time_point> dials;
  {
    // Every dial fails: 100, 200, 400, 800 ms, then 800 ms again and again (as 2 ... 32, 64, 64 s).
    RefusingPeer peer(ip);
    ASSERT_TRUE(peer.Ok());
    m->Start();
    ASSERT_TRUE(waitUntil([&] { return peer.Times().size() >= 7; }, 15s));
    dials = peer.Times();
  }
  const std::vector<int> want = {100, 200, 400, 800, 800, 800};
  for (size_t i = 0; i < want.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(dials[i + 1] - dials[i]).count();
    EXPECT_GE(gap, want[i]) << i;
    EXPECT_LT(gap, want[i] + 400) << i;
  }
  EXPECT_EQ(m->Summary()["status"], "offline");

  // The printer comes up: within one wait the session is open.
  CrealitySim sim({ip}, {"", true, 10});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "idle"; }, 5s));
  ASSERT_TRUE(sim.State(ip, {{"state", 1}, {"printFileName", "/a/b.gcode"}, {"printProgress", 10}}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 5s));

  // A session that reached the printer is followed by the shortest wait, each time.
  for (int i = 0; i < 2; ++i) {
    size_t opened = sim.Opened(ip).size();
    auto t0 = SysClock::now();
    ASSERT_TRUE(sim.Drop(ip));
    ASSERT_TRUE(waitUntil([&] { return sim.Opened(ip).size() == opened + 1; }, 5s));
    double back = sim.Opened(ip).back();
    double took = back - std::chrono::duration<double>(t0.time_since_epoch()).count();
    EXPECT_GE(took, 0.09) << i;
    EXPECT_LT(took, 0.6) << i;
  }
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 5s));

  // The simulator restarts: the state survives the gap, which shows as offline.
  sim.Kill();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "offline"; }, 5s));
  EXPECT_EQ(m->Summary()["file"], "b.gcode");
  EXPECT_EQ(m->Command("pause").error().Message, "yazıcıya bağlı değil");
  std::this_thread::sleep_for(700ms);
  sim.Start();
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] != "offline"; }, 5s));
  EXPECT_LT(timeStop(*m), 250ms);
}

TEST(CrealitySession, SilenceAndOversizedMessagesEndTheSession) {
  const std::string ip = "127.0.0.63";
  TempDir tmp;
  setupLogAt(tmp / "tavlo.log");
  CrealitySim sim({ip}, {"", false, 10});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  RecordingSink sink;
  CrealityOptions o = quick();
  o.PollIdle = 200ms;
  o.ReadGrace = 300ms;  // no message for 500 ms ends the session
  o.Link.MessageLimit = 64 * 1024;
  auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "idle"; }, 10s));
  // Polling keeps a quiet printer's session alive well past the time-out.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sim.Opened(ip).size(), 1u);

  ASSERT_TRUE(sim.Silence(ip, true));
  auto t0 = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "offline"; }, 5s));
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_NE(readFile(tmp / "tavlo.log").find("Creality bağlantısı yok (Sim 63): read timed out"), std::string::npos)
      << readFile(tmp / "tavlo.log");
  ASSERT_TRUE(sim.Silence(ip, false));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "idle"; }, 5s));

  // One message at the limit is read; one beyond it ends the session.
  std::string big = R"({"hostname":")" + std::string(64 * 1024 - 15, 'x') + R"("})";
  ASSERT_EQ(big.size(), 64u * 1024);
  size_t opened = sim.Opened(ip).size();
  ASSERT_TRUE(sim.Ok({{"cmd", "raw"}, {"ip", ip}, {"text", big}}));
  ASSERT_TRUE(sim.State(ip, {{"state", 2}}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "finished"; }, 5s));
  EXPECT_EQ(sim.Opened(ip).size(), opened);
  ASSERT_TRUE(sim.Ok({{"cmd", "raw"}, {"ip", ip}, {"text", big + " "}}));
  ASSERT_TRUE(waitUntil([&] { return sim.Opened(ip).size() == opened + 1; }, 5s));
  EXPECT_NE(readFile(tmp / "tavlo.log").find("Creality bağlantısı yok (Sim 63): "), std::string::npos);
  EXPECT_LT(timeStop(*m), 250ms);
}

TEST(CrealitySession, EveryTaskEndsSoonAfterStopInEveryState) {
  RecordingSink sink;
  {
    // Never started.
    CrealityMonitor m(printer("127.0.0.64"), &sink, quick());
    EXPECT_LT(timeStop(m), 50ms);
  }
  {
    // Waiting before the next dial (nothing listens; the real 2 s wait).
    auto m = std::make_shared<CrealityMonitor>(printer("127.0.0.64"), &sink);
    m->Start();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(m->TasksRunningForTest());
    EXPECT_LT(timeStop(*m), 250ms);
  }
  {
    // In the opening handshake with a peer that never answers (the real 10 s time-out).
    SilentPeer peer("127.0.0.65");
    ASSERT_TRUE(peer.Ok());
    auto m = std::make_shared<CrealityMonitor>(printer("127.0.0.65"), &sink);
    m->Start();
    ASSERT_TRUE(waitUntil([&] { return peer.Accepted() == 1; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m->Summary()["status"], "offline");
    EXPECT_LT(timeStop(*m), 250ms);
    EXPECT_TRUE(waitUntil([&] { return peer.AllClosed(); }, 1s));
  }
  {
    // In a session, between polls and while reading; and right after Start.
    const std::string ip = "127.0.0.66";
    CrealitySim sim({ip});
    ASSERT_TRUE(sim.Ready()) << sim.Output();
    auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink);
    m->Start();
    ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "idle"; }, 10s));
    EXPECT_LT(timeStop(*m), 250ms);
    ASSERT_TRUE(waitUntil([&] {
      auto c = sim.Call({{"cmd", "received"}, {"ip", ip}})["connections"];
      return c.size() == 2 && c[1]["event"] == "close";
    }, 2s));
    auto m2 = std::make_shared<CrealityMonitor>(printer(ip), &sink);
    m2->Start();
    EXPECT_LT(timeStop(*m2), 250ms);
  }
  {
    // Dropped by its owner without Stop: the destructor ends the tasks.
    const std::string ip = "127.0.0.67";
    CrealitySim sim({ip});
    ASSERT_TRUE(sim.Ready()) << sim.Output();
    auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink);
    m->Start();
    ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "idle"; }, 10s));
    m.reset();
    ASSERT_TRUE(waitUntil([&] {
      auto c = sim.Call({{"cmd", "received"}, {"ip", ip}})["connections"];
      return c.size() == 2 && c[1]["event"] == "close";
    }, 2s));
  }
}

// A printer that sends a file name in a legacy encoding inside a text frame: the protocol would
// have the client drop the connection, and the printer would flap offline for as long as it sends
// the name. The session stays; the name is read with the bad bytes replaced.
TEST(CrealitySession, TextFrameThatIsNotUtf8KeepsTheSession) {
  const std::string ip = "127.0.0.69";
  TempDir tmp;
  setupLogAt(tmp / "tavlo.log");
  CrealitySim sim({ip}, {"", true, 10});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  RecordingSink sink;
  CrealityOptions o = quick();
  o.ReadGrace = 30s;
  auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "idle"; }, 10s)) << m->Summary().dump();
  // The simulator's own answers (its state is idle) stop; only the frames below reach the hub.
  ASSERT_TRUE(sim.Silence(ip, true));
  const std::string latin = R"({"state":1,"printFileName":"\/usr\/data\/printer_data\/gcodes\/kap)"
                            "\xFD"
                            R"(.gcode","usedMaterialLength":1000})";
  ASSERT_TRUE(sim.Frames(ip, {CrealitySim::Frame(true, 1, latin)}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["file"] == "kap\xEF\xBF\xBD.gcode"; }, 5s)) << m->Summary().dump();
  EXPECT_EQ(m->Summary()["status"], "printing");
  // Again and again: still the one connection, and no loss logged.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sim.Frames(ip, {CrealitySim::Frame(true, 1, latin)}));
  ASSERT_TRUE(sim.Frames(ip, {CrealitySim::Frame(true, 1, R"({"state":2})")}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "finished"; }, 5s));
  EXPECT_EQ(sim.Opened(ip).size(), 1u);
  EXPECT_EQ(readFile(tmp / "tavlo.log").find("Creality bağlantısı yok"), std::string::npos)
      << readFile(tmp / "tavlo.log");
  ASSERT_EQ(sink.Types(), std::vector<std::string>{"print_finished"});
  EXPECT_EQ(sink.Snapshot()[0].Body, "kap\xEF\xBF\xBD.gcode · 3 g");
  EXPECT_LT(timeStop(*m), 250ms);
}

// Frames a printer's WebSocket server may send: a message in fragments with a ping between them,
// pings to answer, a binary message (dropped); and one a server must never send (a masked frame),
// which ends the session.
TEST(CrealitySession, FramesAsAServerMaySendThem) {
  const std::string ip = "127.0.0.70";
  TempDir tmp;
  setupLogAt(tmp / "tavlo.log");
  CrealitySim sim({ip}, {"", true, 10});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  RecordingSink sink;
  CrealityOptions o = quick();
  o.ReadGrace = 30s;
  auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "idle"; }, 10s)) << m->Summary().dump();
  // The simulator's own answers stop; only the frames below reach the hub.
  ASSERT_TRUE(sim.Silence(ip, true));

  ASSERT_TRUE(sim.Ping(ip, "are you there")) << "no pong";
  // A long message (16-bit length) in three fragments, a ping between two of them.
  const std::string text =
      R"({"state":1,"printFileName":"\/a\/)" + std::string(300, 'f') + R"(.gcode","printProgress":42})";
  ASSERT_TRUE(sim.Frames(
      ip, {CrealitySim::Frame(false, 1, text.substr(0, 10)), CrealitySim::Frame(false, 0, text.substr(10, 200)),
           CrealitySim::Frame(true, 9, "ping"), CrealitySim::Frame(true, 0, text.substr(210))}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["progress"] == 42.0; }, 5s)) << m->Summary().dump();
  EXPECT_EQ(m->Summary()["file"], std::string(300, 'f') + ".gcode");
  // A binary message is not read; the text after it is.
  ASSERT_TRUE(sim.Frames(ip, {CrealitySim::Frame(true, 2, R"({"printProgress":43})"),
                              CrealitySim::Frame(true, 1, R"({"printLeftTime":120})")}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["remainingMinutes"] == 2; }, 5s)) << m->Summary().dump();
  EXPECT_EQ(m->Summary()["progress"], 42.0);
  ASSERT_TRUE(sim.Ping(ip, "still"));
  EXPECT_EQ(sim.Opened(ip).size(), 1u);

  // A masked frame: the session ends and the printer is dialled again.
  // FIN and text, the mask bit, length 4, a zero key, "abcd".
  ASSERT_TRUE(sim.Ok({{"cmd", "bytes"},
                      {"ip", ip},
                      {"hex",
                       "818400000000"
                       "61626364"}}));
  ASSERT_TRUE(waitUntil([&] { return sim.Opened(ip).size() == 2; }, 5s));
  EXPECT_NE(readFile(tmp / "tavlo.log").find("Creality bağlantısı yok (Sim 70): masked frame from the server"),
            std::string::npos)
      << readFile(tmp / "tavlo.log");
  EXPECT_LT(timeStop(*m), 250ms);
}

// After a connect, a printing printer's second state request follows at the active period, not
// the idle one chosen before its first answer came; an idle wait ends early once a message shows
// the printer printing.
TEST(CrealitySession, PollPeriodFollowsTheFirstAnswer) {
  const std::string ip = "127.0.0.71";
  CrealitySim sim({ip}, {fixture("creality2mqtt_K1SE_initial_snapshot_printing_reduced.json"), true, 10});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  RecordingSink sink;
  CrealityOptions o = quick();
  o.PollActive = 200ms;
  o.PollIdle = 8s;  // the read time-out is 11 s
  auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return timesOf(sim, ip, kReq).size() >= 3; }, 5s)) << timesOf(sim, ip, kReq).size();
  auto t = timesOf(sim, ip, kReq);
  EXPECT_LT(t[1] - t[0], 4.0);

  // Finished: idle waits. A push showing the printer printing ends the wait under way.
  ASSERT_TRUE(sim.State(ip, {{"state", 2}}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "finished"; }, 5s));
  // The wait that began after the finish was seen is an idle one.
  size_t before = timesOf(sim, ip, kReq).size();
  std::this_thread::sleep_for(1s);
  ASSERT_LE(timesOf(sim, ip, kReq).size(), before + 1);
  before = timesOf(sim, ip, kReq).size();
  ASSERT_TRUE(sim.State(ip, {{"state", 1}}));
  ASSERT_TRUE(waitUntil([&] { return timesOf(sim, ip, kReq).size() >= before + 2; }, 4s));
  EXPECT_LT(timeStop(*m), 250ms);
}

// A printer that closes the session with a Close frame gets a Close back with the same status
// code (RFC 6455 5.5.1) before the connection ends, and is dialled again.
TEST(CrealitySession, ThePrintersCloseIsAnswered) {
  const std::string ip = "127.0.0.73";
  TempDir tmp;
  setupLogAt(tmp / "tavlo.log");
  CrealitySim sim({ip}, {"", true, 10});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  RecordingSink sink;
  auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink, quick());
  m->Start();
  struct Case {
    std::string Payload;  // of the printer's Close
    int Code;             // of the hub's answer as the printer read it (1005: none given)
  };
  const std::vector<Case> cases = {{"\x03\xe8", 1000}, {"\x03\xe9going away", 1001}, {"", 1005}, {"\x03\xed", 1005}};
  size_t opened = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(waitUntil([&] { return sim.Opened(ip).size() == opened + 1 && m->Summary()["status"] == "idle"; }, 10s));
    opened = sim.Opened(ip).size();
    const size_t closed = sim.CloseCodes(ip).size();
    ASSERT_TRUE(sim.Frames(ip, {CrealitySim::Frame(true, 8, c.Payload)}));
    ASSERT_TRUE(waitUntil([&] { return sim.CloseCodes(ip).size() == closed + 1; }, 10s));
    EXPECT_EQ(sim.CloseCodes(ip).back(), c.Code) << c.Code;
  }
  EXPECT_NE(readFile(tmp / "tavlo.log").find("Creality bağlantısı yok (Sim 73): closed by the printer"), std::string::npos)
      << readFile(tmp / "tavlo.log");
  EXPECT_LT(timeStop(*m), 250ms);
}

namespace {

// A WebSocket server that accepts one session and then never reads again: what the hub writes
// piles up in the socket buffers until a write can no longer finish.
class StuckReader {
 public:
  explicit StuckReader(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1, small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9999);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      while (!done_ && ::poll(&p, 1, 20) != 1) {
      }
      if (done_) return;
      conn_ = ::accept(fd_, nullptr, nullptr);
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(conn_, &c, 1, 0) == 1) head += c;
      const std::string name = "Sec-WebSocket-Key: ";
      const size_t at = head.find(name);
      const std::string key = at == std::string::npos ? "" : head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + wsAcceptKey(key) + "\r\n\r\n";
      ::send(conn_, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  ~StuckReader() {
    done_ = true;
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1, conn_ = -1;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct QuietOwner : CrealityLinkOwner {
  void OnLinkOpen() override { Open = true; }
  void OnLinkText(std::string_view) override {}
  void OnLinkClosed(const std::string&) override {}
  std::chrono::nanoseconds PollPeriod() override { return 1h; }
  std::atomic<bool> Open{false};
};

}  // namespace

// When the wait for a write ends, a message being written may still reach the printer and is
// told apart from one that never left the queue.
TEST(CrealitySession, AWriteStillGoingOutAtTheTimeOutIsToldApart) {
  const std::string ip = "127.0.0.74";
  StuckReader peer(ip);
  ASSERT_TRUE(peer.Ok());
  auto owner = std::make_shared<QuietOwner>();
  auto link = newCrealityLink(ip, owner);
  link->Start();
  ASSERT_TRUE(waitUntil([&] { return owner->Open.load(); }, 10s));
  // More than the socket buffers of both sides hold.
  Result<> big;
  std::thread writer([&] { big = link->SendAndWait(std::string(32 << 20, 'x'), 1500ms); });
  std::this_thread::sleep_for(300ms);
  Result<> small = link->SendAndWait(R"({"method":"set","params":{"pause":1}})", 500ms);
  writer.join();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code, kCrealityWriteInFlight);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Code, 0);
  EXPECT_EQ(small.error().Message, "yazıcıya yazılamadı: zaman aşımı");
  link->Stop();
  EXPECT_TRUE(waitUntil([&] { return !link->Running(); }, 5s));
}

// The simulator's real-K2 mode, as the captured K2 Pro: it pushes a job's start (with the run's
// name) and the box information naming the job's slots by itself, without being asked, and lists
// earlier runs of a file in its history beside the new one.
TEST(CrealitySession, TheRealK2SimulatorPushesByItself) {
  const std::string ip = "127.0.0.75";
  CrealitySimOptions so{"", true, 10};
  so.RealK2 = true;
  CrealitySim sim({ip}, so);
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  ASSERT_TRUE(sim.Files(ip, nlohmann::json::parse(R"([{"path": "/usr/data/printer_data/gcodes/cube.gcode",
      "filamentWeight": "10, 30", "match": "T1A=T1C T1B=T1A "}])")));
  RecordingSink sink;
  CrealityOptions o = quick();
  o.PollIdle = 30s;  // no poll between the changes below: what arrives was pushed
  o.PollActive = 30s;
  auto m = std::make_shared<CrealityMonitor>(printer(ip), &sink, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["colors"].size() == 4; }, 10s)) << m->Summary().dump();
  const size_t polls = sim.Count(ip, kReq);
  ASSERT_TRUE(sim.State(ip, {{"state", 1}, {"printFileName", "/usr/data/printer_data/gcodes/cube.gcode"},
                             {"usedMaterialLength", 0}, {"printProgress", 0}}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 5s));
  const int64_t start = sim.PrinterState(ip)["printStartTime"];
  EXPECT_GT(start, 0);
  ASSERT_TRUE(sim.State(ip, {{"usedMaterialLength", 4000}, {"printProgress", 50}}));
  ASSERT_TRUE(sim.State(ip, {{"state", 2}, {"printProgress", 100}}));
  ASSERT_TRUE(waitUntil([&] { return sink.Snapshot().size() == 1; }, 5s));
  EXPECT_EQ(sim.Count(ip, kReq), int(polls));  // nothing was polled meanwhile
  const Event e = sink.Snapshot()[0];
  EXPECT_EQ(e.DedupKey, "creality:" + ip + "|finish|/usr/data/printer_data/gcodes/cube.gcode|start:" + std::to_string(start));
  // The slots came from the pushed colour match (with "enable" 0) and the file's match.
  ASSERT_TRUE(e.Job);
  EXPECT_EQ((*e.Job)["filaments"].size(), 2u) << e.Job->dump();

  // A second run of the file: a new start, and the history lists both runs.
  ASSERT_TRUE(sim.State(ip, {{"state", 1}, {"usedMaterialLength", 0}, {"printProgress", 0}}));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 5s));
  EXPECT_GT(sim.PrinterState(ip)["printStartTime"].get<int64_t>(), start);
  auto history = sim.Call({{"cmd", "get"}, {"ip", ip}})["history"];
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[0]["starttime"], sim.PrinterState(ip)["printStartTime"]);
  EXPECT_EQ(history[1]["starttime"], start);
  EXPECT_GT(history[1]["usagematerial"].get<double>(), 4000);
  EXPECT_EQ(history[1]["printfinish"], 1);
  EXPECT_LT(timeStop(*m), 250ms);
}
