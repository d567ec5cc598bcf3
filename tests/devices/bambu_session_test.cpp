// The Bambu Lab monitor against a real mosquitto broker (TLS, password file) and the printer
// simulator: connection, full-state requests, reports, commands and their acknowledgement,
// reconnection, and how fast Stop returns in every state. Each test has its own address.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "devices/bambu/bambu_monitor.h"
#include "support/bambu_peers.h"
#include "support/recording_sink.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCode = "24681357";

PrinterInfo printer(const std::string& ip, const std::string& serial, const std::string& code = kCode) {
  return simPrinter(ip, serial, code);
}

BambuOptions quick() {
  BambuOptions o;
  o.FirstRetry = 200ms;
  o.ReconnectMin = 100ms;
  o.ReconnectMax = 400ms;
  o.ConnectTimeout = 3s;
  o.Fetch = [](const PrinterInfo&, const std::string&, const std::string&) { return std::optional<SliceInfo>(); };
  return o;
}

std::string data(const std::string& name) { return sourcePath("tests/data/bambu/" + name); }

std::chrono::milliseconds timeStop(BambuMonitor& m) {
  auto t0 = std::chrono::steady_clock::now();
  m.Stop();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// A TCP peer that accepts connections and never says a word (a TLS handshake that hangs).
class SilentPeer {
 public:
  SilentPeer(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentPeer() { ::close(fd_); }
  bool Ok() const { return ok_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

TEST(BambuSession, ConnectsAsksForFullStateAndFollowsReports) {
  BambuBroker broker("127.0.0.31", kCode);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string serial = "01S00A310000031";
  BambuSim sim(broker, {serial}, data("openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json"));
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  RecordingSink sink;
  auto m = std::make_shared<BambuMonitor>(printer(broker.Ip(), serial), &sink, quick());
  EXPECT_EQ(m->Summary()["status"], "offline");
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["lastSeen"] != 0; }, 10s)) << m->Summary().dump();
  EXPECT_EQ(m->Summary()["status"], "idle");
  EXPECT_EQ(sim.Count(serial + " pushall"), 1);
  EXPECT_GT(m->Summary()["lastSeen"].get<int64_t>(), 0);
  EXPECT_EQ(m->StateForTest()["ams"]["tray_exist_bits"], "e");

  // Malformed payloads on the report topic are ignored; the session goes on.
  ASSERT_TRUE(sim.Raw(serial, "not json"));
  ASSERT_TRUE(sim.Raw(serial, R"({"print":"nope"})"));
  ASSERT_TRUE(sim.Raw(serial, R"({"mc_print":{"command":"push_info","param":"x"}})"));

  // A spool without a tag goes into the empty slot 0.
  ASSERT_TRUE(sim.Report(serial, R"({"ams":{"tray_exist_bits":"f","ams":[{"id":"0","tray":[{"id":"0","tray_type":"PLA","tray_uuid":"00000000000000000000000000000000"},{"id":"1"},{"id":"2"},{"id":"3"}]}]}})"));
  ASSERT_TRUE(waitUntil([&] { return sink.Types().size() == 1; }, 10s));
  auto ev = sink.Snapshot();
  EXPECT_EQ(ev[0].Type, "spool_changed");
  EXPECT_EQ(ev[0].Slot, "0");
  EXPECT_EQ(ev[0].Body, "Sim " + serial + " · A1: hangi makarayı taktın? Uygulamada seç.");
  EXPECT_EQ(ev[0].PrinterID, "p-" + serial);

  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"RUNNING","subtask_name":"cube","task_id":"5150","mc_percent":"10","mc_remaining_time":33})"));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 10s));
  EXPECT_EQ(m->Summary()["remainingMinutes"], 33);
  ASSERT_TRUE(sim.Report(serial, R"({"mc_percent":100})"));
  ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"FINISH"})"));
  ASSERT_TRUE(waitUntil([&] { return sink.Types().size() == 2; }, 10s));
  EXPECT_EQ(sink.Snapshot()[1].Type, "print_finished");
  EXPECT_EQ(sink.Snapshot()[1].DedupKey, "bambu:" + serial + "|finish|5150");
  EXPECT_EQ(m->Summary()["status"], "finished");
  EXPECT_EQ(m->Summary()["progress"], 100.0);
  EXPECT_EQ(timeStop(*m).count() < 250, true);
  EXPECT_EQ(m->Summary()["status"], "offline");
  EXPECT_EQ(m->Summary()["file"], "cube");
}

TEST(BambuSession, CommandsReachThePrinterAndChangeItsState) {
  BambuBroker broker("127.0.0.32", kCode);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string serial = "01P00A320000032";
  BambuSim sim(broker, {serial}, data("bambuboard_X1_printer2_RUNNING_compact.json"));
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  RecordingSink sink;
  auto m = std::make_shared<BambuMonitor>(printer(broker.Ip(), serial), &sink, quick());
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 10s)) << m->Summary().dump();

  ASSERT_TRUE(m->Command("pause")) << "pause";
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "paused"; }, 10s));
  EXPECT_EQ(sim.Count(serial + " pause "), 1);
  ASSERT_TRUE(m->Command("resume"));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 10s));
  ASSERT_TRUE(m->Command("stop"));
  ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "failed"; }, 10s));
  std::vector<std::string> want = {"print_paused", "print_error"};
  ASSERT_TRUE(waitUntil([&] { return sink.Types() == want; }, 5s));
  auto r = m->Command("Stop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "bilinmeyen komut: Stop");

  // The sequence id is the current Unix time modulo 100000, as the printer sees it.
  std::string out = sim.Output();
  EXPECT_NE(out.find(serial + " stop "), std::string::npos) << out;
  m->Stop();
}

TEST(BambuSession, CommandTimesOutWithoutTheBrokersAcknowledgement) {
  BambuBroker broker("127.0.0.33", kCode);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  RecordingSink sink;
  BambuOptions o = quick();
  o.CommandWait = 800ms;
  auto m = std::make_shared<BambuMonitor>(printer(broker.Ip(), "01S00A330000033"), &sink, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 10s));
  broker.Freeze();
  auto t0 = std::chrono::steady_clock::now();
  auto r = m->Command("pause");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "yazıcı yanıt vermedi");
  EXPECT_GE(took, 700ms);
  // Stop returns promptly even with the broker frozen mid-session.
  EXPECT_LT(timeStop(*m), 250ms);
  broker.Thaw();
}

TEST(BambuSession, ReconnectsAfterTheBrokerRestartsAndAsksForFullStateAgain) {
  BambuBroker broker("127.0.0.34", kCode);
  RecordingSink sink;
  const std::string serial = "01S00A340000034";
  auto m = std::make_shared<BambuMonitor>(printer(broker.Ip(), serial), &sink, quick());
  // Started before the printer is reachable: the first connection is retried.
  m->Start();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(m->ConnectedForTest());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 10s));
  EXPECT_TRUE(waitUntil([&] { return m->PushallCountForTest() == 1; }, 5s));
  {
    BambuSim sim(broker, {serial}, data("bamburs_A1mini_N1_pushall_IDLE_AMSlite_ipcamdev0.json"));
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(sim.Report(serial, R"({"gcode_state":"RUNNING","subtask_name":"vase","mc_percent":40})"));
    ASSERT_TRUE(waitUntil([&] { return m->Summary()["status"] == "printing"; }, 10s));
  }
  broker.Stop();
  ASSERT_TRUE(waitUntil([&] { return !m->ConnectedForTest(); }, 10s));
  Record s = m->Summary();
  EXPECT_EQ(s["status"], "offline");
  EXPECT_EQ(s["remainingMinutes"], 0);
  EXPECT_EQ(s["file"], "vase");
  EXPECT_EQ(s["progress"], 40.0);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 10s));
  // The state survived; the full state was requested at once after the reconnection.
  EXPECT_EQ(m->Summary()["status"], "printing");
  EXPECT_TRUE(waitUntil([&] { return m->PushallCountForTest() == 2; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m->PushallCountForTest(), 2);
  EXPECT_LT(timeStop(*m), 250ms);
}

TEST(BambuSession, FullStateRequestedAtMostEveryFiveMinutes) {
  FakeClock clock(SysClock::from_time_t(1'700'000'000));
  BambuBroker broker("127.0.0.35", kCode);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string serial = "01S00A350000035";
  BambuSim sim(broker, {serial}, "", 0.05);
  ASSERT_TRUE(sim.Ready());
  RecordingSink sink;
  auto m = std::make_shared<BambuMonitor>(printer(broker.Ip(), serial), &sink, quick());
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return sim.Count(serial + " pushall") == 1; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return m->StateForTest().value("mc_percent", 0) > 5; }, 10s));
  EXPECT_EQ(m->PushallCountForTest(), 1);
  clock.Advance(300s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m->PushallCountForTest(), 1);
  clock.Advance(1s);
  ASSERT_TRUE(waitUntil([&] { return sim.Count(serial + " pushall") == 2; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m->PushallCountForTest(), 2);
  m->Stop();
}

TEST(BambuSession, WrongAccessCodeStaysOffline) {
  BambuBroker broker("127.0.0.36", kCode);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  RecordingSink sink;
  auto m = std::make_shared<BambuMonitor>(printer(broker.Ip(), "01S00A360000036", "00000000"), &sink, quick());
  m->Start();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(m->ConnectedForTest());
  EXPECT_EQ(m->Command("pause").error().Message, "yazıcıya bağlı değil");
  EXPECT_LT(timeStop(*m), 250ms);
}

TEST(BambuSession, StopReturnsPromptlyInEveryState) {
  RecordingSink sink;
  {
    // Never started.
    BambuMonitor m(printer("127.0.0.37", "S37"), &sink);
    EXPECT_LT(timeStop(m), 50ms);
  }
  {
    // Waiting for the next attempt of the first connection (nothing listens; 10 s between tries).
    auto m = std::make_shared<BambuMonitor>(printer("127.0.0.37", "S37"), &sink);
    m->Start();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(timeStop(*m), 250ms);
  }
  {
    // Stuck in the TLS handshake with a peer that never answers (30 s connect deadline).
    SilentPeer peer("127.0.0.38", 8883);
    ASSERT_TRUE(peer.Ok());
    auto m = std::make_shared<BambuMonitor>(printer("127.0.0.38", "S38"), &sink);
    m->Start();
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(m->ConnectedForTest());
    EXPECT_LT(timeStop(*m), 250ms);
  }
  {
    // Connected, and stopped right after starting.
    BambuBroker broker("127.0.0.39", kCode);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    auto m = std::make_shared<BambuMonitor>(printer("127.0.0.39", "S39"), &sink);
    m->Start();
    ASSERT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 10s));
    EXPECT_LT(timeStop(*m), 250ms);
    EXPECT_FALSE(m->ConnectedForTest());
    auto m2 = std::make_shared<BambuMonitor>(printer("127.0.0.39", "S39"), &sink);
    m2->Start();
    EXPECT_LT(timeStop(*m2), 250ms);
  }
}

TEST(BambuSession, CommandAfterAReconnectWaitsForItsOwnAcknowledgement) {
  // Every connection numbers its messages from 1 again; acknowledgements seen on the first one
  // (the periodic full-state requests) must not answer a command sent on the second.
  FakeClock clock(SysClock::from_time_t(1'700'000'000));
  BambuBroker broker("127.0.0.140", kCode);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string serial = "01S00A140000140";
  RecordingSink sink;
  BambuOptions o = quick();
  o.CommandWait = 800ms;
  auto m = std::make_shared<BambuMonitor>(printer(broker.Ip(), serial), &sink, o);
  {
    BambuSim sim(broker, {serial}, "", 0.05);
    ASSERT_TRUE(sim.Ready()) << sim.Output();
    m->Start();
    ASSERT_TRUE(waitUntil([&] { return m->PushallCountForTest() == 1; }, 10s)) << m->PushallCountForTest();
    for (int i = 2; i <= 5; ++i) {
      clock.Advance(301s);
      ASSERT_TRUE(waitUntil([&] { return m->PushallCountForTest() == i; }, 10s)) << i;
    }
  }
  broker.Stop();
  ASSERT_TRUE(waitUntil([&] { return !m->ConnectedForTest(); }, 10s));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  BambuSim sim(broker, {serial});
  ASSERT_TRUE(sim.Ready()) << sim.Output();
  ASSERT_TRUE(waitUntil([&] { return m->ConnectedForTest() && m->PushallCountForTest() == 6; }, 10s));

  broker.Freeze();
  auto r = m->Command("pause");
  ASSERT_FALSE(r) << "answered without the broker's acknowledgement";
  EXPECT_EQ(r.error().Message, "yazıcı yanıt vermedi");
  broker.Thaw();

  // With the broker answering again, a command reaches the printer and is acknowledged.
  ASSERT_TRUE(m->Command("resume"));
  EXPECT_TRUE(waitUntil([&] { return sim.Count(serial + " resume ") == 1; }, 10s)) << sim.Output();
  EXPECT_LT(timeStop(*m), 250ms);
}

TEST(BambuSession, UnansweredPingDropsTheConnection) {
  BambuBroker broker("127.0.0.141", kCode);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  RecordingSink sink;
  BambuOptions o = quick();
  o.KeepAlive = 5s;  // the shortest keep-alive libmosquitto accepts
  o.PingTimeout = 500ms;
  auto m = std::make_shared<BambuMonitor>(printer(broker.Ip(), "01S00A141000141"), &sink, o);
  m->Start();
  ASSERT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 10s));
  // A printer that lost power: nothing closes, nothing answers. The ping goes out after one
  // keep-alive period of silence; without its answer the printer is offline half a second later,
  // not after another keep-alive period.
  broker.Freeze();
  EXPECT_TRUE(waitUntil([&] { return !m->ConnectedForTest(); }, 8s)) << "still online after 8 s";
  EXPECT_EQ(m->Summary()["status"], "offline");
  EXPECT_EQ(m->Command("pause").error().Message, "yazıcıya bağlı değil");
  broker.Thaw();
  EXPECT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 10s));
  EXPECT_LT(timeStop(*m), 250ms);
}

namespace {

// CPU time the whole process spent over `window` (all threads), as a share of the window.
double cpuShareOver(std::chrono::milliseconds window) {
  auto cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto c0 = cpu();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  return std::chrono::duration<double>(cpu() - c0).count() /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stands between the monitor and the broker, passing bytes both ways, until told to reset the
// monitor's side part-way through what the broker sends; it can also close its door (refuse).
class ResettingProxy {
 public:
  ResettingProxy(std::string ip, int port, std::string upstreamIp, int upstreamPort)
      : ip_(std::move(ip)), port_(port), upIp_(std::move(upstreamIp)), upPort_(upstreamPort) {
    openDoor();
    thread_ = std::thread([this] { run(); });
  }
  ~ResettingProxy() {
    stop_ = true;
    thread_.join();
    closeAll();
    if (listen_ != -1) ::close(listen_);
  }
  // Forwards `bytes` more of the broker's bytes, then resets the monitor's connection.
  void ResetAfter(int64_t bytes) { resetAfter_ = bytes; }
  bool WasReset() const { return wasReset_; }
  // The proxy's thread closes and opens the door: it alone touches the sockets once it runs.
  void Refuse() { refuse_ = true; }
  void Listen() { refuse_ = false; }

 private:
  void openDoor() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addr(ip_, port_);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
  }
  static sockaddr_in addr(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  void closeAll() {
    if (client_ != -1) ::close(client_);
    if (up_ != -1) ::close(up_);
    client_ = up_ = -1;
  }
  void run() {
    char buf[16384];
    while (!stop_) {
      if (refuse_ && listen_ != -1) {
        ::close(listen_);
        listen_ = -1;
      } else if (!refuse_ && listen_ == -1) {
        openDoor();
      }
      pollfd fds[3] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}, {up_, POLLIN, 0}};
      if (::poll(fds, 3, 50) <= 0) continue;
      if (listen_ != -1 && (fds[0].revents & POLLIN)) {
        int c = ::accept4(listen_, nullptr, nullptr, 0);
        if (c != -1) {
          closeAll();
          client_ = c;
          up_ = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a = addr(upIp_, upPort_);
          if (::connect(up_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) closeAll();
        }
        continue;
      }
      if (client_ != -1 && fds[1].revents) {
        ssize_t n = ::read(client_, buf, sizeof buf);
        if (n <= 0 || ::write(up_, buf, size_t(n)) != n) closeAll();
        continue;
      }
      if (up_ != -1 && fds[2].revents) {
        ssize_t n = ::read(up_, buf, sizeof buf);
        if (n <= 0) {
          closeAll();
          continue;
        }
        int64_t budget = resetAfter_;
        if (budget >= 0 && budget < n) {
          (void)!::write(client_, buf, size_t(budget));
          linger hard{1, 0};  // an RST instead of a goodbye
          ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          closeAll();
          resetAfter_ = -1;
          wasReset_ = true;
          continue;
        }
        if (budget >= 0) resetAfter_ = budget - n;
        if (::write(client_, buf, size_t(n)) != n) closeAll();
      }
    }
  }

  std::string ip_;
  int port_;
  std::string upIp_;
  int upPort_;
  int listen_ = -1, client_ = -1, up_ = -1;
  std::atomic<bool> stop_{false}, refuse_{false}, wasReset_{false};
  std::atomic<int64_t> resetAfter_{-1};
  std::thread thread_;
};

// A peer that takes each connection and closes it at once.
class ClosingPeer {
 public:
  ClosingPeer(const std::string& ip, int port) : peer_(ip, port) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{peer_.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int c = ::accept(peer_.Fd(), nullptr, nullptr);
          if (c != -1) ::close(c);
        }
      }
    });
  }
  ~ClosingPeer() {
    stop_ = true;
    thread_.join();
  }

 private:
  SilentPeer peer_;  // its listening socket; the thread above takes the connections
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

BambuOptions realisticRetries() {
  BambuOptions o = quick();
  o.FirstRetry = 1s;
  o.ReconnectMin = 500ms;
  o.ReconnectMax = 2s;
  return o;
}

constexpr double kIdleShare = 0.10;  // generous: a spinning session took a whole core

}  // namespace

// A printer that is switched off, or whose connection ends, costs the hub nothing while it stays
// away: the dead socket is let go at once, retries back off, the loss is logged once, and the
// printer is back as soon as it answers again.
TEST(BambuSession, AbsentPrinterCostsNoCpuAndIsLoggedOnce) {
  TempDir logs;
  setupLogAt(logs / "tavlo.log");
  RecordingSink sink;
  {
    SCOPED_TRACE("refused: nothing listens");
    auto m = std::make_shared<BambuMonitor>(printer("127.0.0.142", "01S00A142000142"), &sink, realisticRetries());
    m->Start();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(cpuShareOver(4s), kIdleShare);
    EXPECT_FALSE(m->ConnectedForTest());
    m->Stop();
    EXPECT_EQ(countOf(readFile(logs / "tavlo.log"), "Sim 01S00A142000142"), 1) << readFile(logs / "tavlo.log");
  }
  {
    SCOPED_TRACE("closed by the peer at once");
    ClosingPeer peer("127.0.0.143", 8883);
    auto m = std::make_shared<BambuMonitor>(printer("127.0.0.143", "01S00A143000143"), &sink, realisticRetries());
    m->Start();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(cpuShareOver(4s), kIdleShare);
    m->Stop();
    EXPECT_EQ(countOf(readFile(logs / "tavlo.log"), "Sim 01S00A143000143"), 1) << readFile(logs / "tavlo.log");
  }
  {
    SCOPED_TRACE("reset in the middle of a report");
    BambuBroker broker("127.0.0.144", kCode, 18883);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ResettingProxy proxy("127.0.0.144", 8883, "127.0.0.144", 18883);
    const std::string serial = "01S00A144000144";
    auto m = std::make_shared<BambuMonitor>(printer("127.0.0.144", serial), &sink, realisticRetries());
    m->Start();
    ASSERT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 10s));
    proxy.ResetAfter(20'000);
    proxy.Refuse();
    std::string big = R"({"print":{"gcode_state":"IDLE","note":")" + std::string(100'000, 'n') + "\"}}";
    ASSERT_TRUE(broker.Publish("device/" + serial + "/report", big));
    ASSERT_TRUE(waitUntil([&] { return proxy.WasReset(); }, 10s));
    ASSERT_TRUE(waitUntil([&] { return !m->ConnectedForTest(); }, 10s));
    EXPECT_LT(cpuShareOver(4s), kIdleShare);
    proxy.Listen();
    EXPECT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 15s)) << "not back after the reset";
    m->Stop();
  }
  {
    SCOPED_TRACE("the broker stops for 30 s");
    BambuBroker broker("127.0.0.145", kCode);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    auto m = std::make_shared<BambuMonitor>(printer(broker.Ip(), "01S00A145000145"), &sink, realisticRetries());
    m->Start();
    ASSERT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 10s));
    broker.Stop();
    ASSERT_TRUE(waitUntil([&] { return !m->ConnectedForTest(); }, 10s));
    double share = cpuShareOver(30s);
    EXPECT_LT(share, kIdleShare);
    std::printf("CPU while the broker was away for 30 s: %.1f%% of one core\n", share * 100);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    EXPECT_TRUE(waitUntil([&] { return m->ConnectedForTest(); }, 15s)) << "not back after the broker returned";
    m->Stop();
    // Connected, lost once (however many retries failed), connected again.
    EXPECT_EQ(countOf(readFile(logs / "tavlo.log"), "Sim 01S00A145000145"), 3) << readFile(logs / "tavlo.log");
  }
}
