// The shared connection: the hub offers its Bambu Lab printers' own MQTT interface to other tools
// on the network, so that they need no connection of their own to printers that accept only a
// few. A tool is pointed at the hub instead of the printer and works unchanged: TLS on port
// 8883, user "bblp", the printer's access code, the topics "device/SERIAL/report" and
// "device/SERIAL/request". Reports go out as the printer sent them, to every subscriber; requests
// reach the printer through the hub's own connection; a tool sees nothing of another printer.
//
// The server side is Debian's mosquitto broker, run by the hub as a child process with a
// configuration, a certificate and a key the hub makes and keeps in its data folder
// (`Folder`). It listens where the panel listens (the panel's address rules): on loopback while
// the panel does, on the network once the panel is opened to it. Its sign-in and access rules
// are the hub's plugin (share_plugin/share_auth.c), which hears of the printers and their codes
// over the broker's standard input, so no access code is ever written to a file. The broker
// bounds clients (per printer and in all) and what waits for each subscriber; a subscriber that
// reads too slowly loses reports, never slows the others. The hub reaches the broker with one
// plain client of its own on a loopback port (the link), driven on the session thread beside
// the printers' sessions: a report costs the printer's session one hand-over to a socket buffer,
// and a link that cannot keep up drops reports beyond LinkBacklog instead of holding them.
//
// Thread-safety: SetShared, Attach, Detach and Status may be called from any thread; Report and
// the ports' request calls run on the session thread. mu_ guards the printers and the keeper's
// state; it is never held across a process start, a pipe write or a call into a monitor. The
// keeper (a Task) starts, feeds, watches and restarts the broker; Stop ends it all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/record.h"
#include "base/runtime.h"
#include "devices/bambu/mqtt_session.h"

namespace tavlo {

class BrokerProcess;

struct BambuShareOptions {
  std::string Host = "127.0.0.1";  // where tools may reach it; "0.0.0.0": every address
  int Port = 8883;
  std::string Folder;               // certificate, key, configuration and the broker's log
  std::string Broker = "mosquitto"; // the broker program
  std::string Plugin;               // the rules plugin; "" = the one beside the program
  int ClientsPerPrinter = 8;
  int MaxClients = 64;
  int QueuedMessages = 100;         // per subscriber, beyond what it has read
  size_t QueuedBytes = 4 << 20;     // the same in bytes
  size_t LinkBacklog = 8 << 20;     // reports the link has not sent yet, beyond which new ones go
  int RequestsPerSecond = 10;       // a tool's requests to one printer (bursts of twice that)
  std::chrono::milliseconds Check{1000};         // how often the keeper looks at the broker
  std::chrono::milliseconds RestartMin{1000};    // after the broker ended, doubling ...
  std::chrono::milliseconds RestartMax{60'000};  // ... up to this
};

class BambuShare : private MqttSession::Handler {
 public:
  // One printer's way through: its monitor hands reports to it and hears of tools' requests.
  class Port {
   public:
    const std::string& Serial() const { return serial_; }
    bool Shared() const { return shared_.load(std::memory_order_relaxed); }

   private:
    friend class BambuShare;
    std::string serial_;
    std::string code_;
    std::function<void(std::string_view payload, int qos)> request_;
    std::atomic<bool> shared_{false};
    // Requests let through (a token bucket); session thread only.
    double tokens_ = 0;
    std::chrono::steady_clock::time_point filled_{};
  };

  explicit BambuShare(BambuShareOptions opt);
  ~BambuShare() override;
  BambuShare(const BambuShare&) = delete;
  BambuShare& operator=(const BambuShare&) = delete;

  // The serials of the printers to share. The broker runs while one of them is attached.
  void SetShared(std::set<std::string> serials);
  // The monitor of printer `serial`: `request` is called (session thread) with every request a
  // tool sends it, as the tool sent it.
  std::shared_ptr<Port> Attach(const std::string& serial, const std::string& accessCode,
                               std::function<void(std::string_view payload, int qos)> request);
  void Detach(const std::shared_ptr<Port>& port);
  // Session thread: one report of the port's printer, as it came.
  void Report(Port& port, std::string_view payload);
  // {"running": bool, "address": "host:port", "problem": text (when the broker cannot run)}.
  Record Status();
  // Ends the keeper, the link and the broker. Also done by the destructor.
  void Stop();

  // For tests.
  uint64_t ReportsSentForTest() const { return sent_.load(); }
  uint64_t ReportsDroppedForTest() const { return dropped_.load(); }
  bool LinkUpForTest() const { return linkUp_.load(); }

 private:
  struct Wanted;
  asio::awaitable<void> keep();
  // One look: starts, feeds or stops the broker as the printers want it (blocking pool).
  void look();
  bool startBroker();
  void stopBroker();
  void feed();
  void startLink();
  void stopLink();
  std::string pluginPath() const;

  void OnConnected() override;
  void OnDisconnected() override;
  void OnMessage(std::string_view topic, std::string_view payload, int qos) override;
  void OnPublished(uint64_t conn, int mid) override;
  void OnLoss(const MqttLoss& loss) override;

  const BambuShareOptions opt_;

  Mutex mu_;
  std::set<std::string> shared_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Port>> ports_ GUARDED_BY(mu_);  // by serial
  std::map<std::string, std::string> told_ GUARDED_BY(mu_);  // serial -> code the broker knows
  std::string problem_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;

  // The keeper's own (blocking pool, one look at a time).
  std::unique_ptr<BrokerProcess> broker_;
  std::string secret_;
  int linkPort_ = 0;
  std::chrono::milliseconds restartWait_;
  std::chrono::steady_clock::time_point restartAt_{};

  // The link, on the session thread.
  const asio::io_context::executor_type exec_;
  std::unique_ptr<MqttSession> link_;  // session thread only once made
  Mutex linkMu_;
  CondVar linkCv_;
  bool linkRunning_ GUARDED_BY(linkMu_) = false;
  int linkPosted_ GUARDED_BY(linkMu_) = 0;

  std::atomic<bool> linkUp_{false};
  std::atomic<uint64_t> sent_{0}, dropped_{0};
  std::atomic<bool> stopped_{false};
  Task keeper_;  // last: stopped and joined before the fields above go
};

}  // namespace tavlo
