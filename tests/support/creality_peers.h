// Test peer of the Creality monitor: the printer simulator (tools/creality_sim.py) serving one or
// more simulated printers on their own loopback addresses at port 9999, driven through its
// JSON-lines control port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/python_tool.h"
#include "support/test_support.h"

namespace tavlo::test {

struct CrealitySimOptions {
  std::string Base;         // the first message to start from ("" = an idle K2)
  bool Cfs = true;          // false: a printer without filament system
  double Heartbeat = 10.0;  // seconds between heart-beats
  bool RealK2 = false;      // behave as the captured K2 Pro (--real-k2)
};

class CrealitySim {
 public:
  explicit CrealitySim(std::vector<std::string> ips, CrealitySimOptions opt = {}) : ips_(std::move(ips)), opt_(opt) {
    Start();
  }
  ~CrealitySim() { disconnect(); }

  bool Ready() {
    bool up = waitUntil([&] { return Output().find("ready") != std::string::npos; }, std::chrono::seconds(20));
    return up && connect();
  }
  std::string Output() const { return proc_ ? proc_->Output() : ""; }
  // Kills the process: every printer goes away at once (Start brings them back).
  void Kill() {
    disconnect();
    proc_.reset();
  }
  void Start() {
    port_ = freePort();
    std::vector<std::string> argv = {"--control", std::to_string(port_), "--heartbeat", std::to_string(opt_.Heartbeat),
                                     "--cfs", opt_.Cfs ? "k2" : "none"};
    for (auto& ip : ips_) argv.insert(argv.end(), {"--ip", ip});
    if (!opt_.Base.empty()) argv.insert(argv.end(), {"--base", opt_.Base});
    if (opt_.RealK2) argv.push_back("--real-k2");
    proc_ = startPythonTool("creality_sim.py", argv);
  }

  // One control request; the answer, or {"ok": false} when the simulator did not answer.
  nlohmann::json Call(nlohmann::json req) {
    std::string line = req.dump() + "\n";
    if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
      return {{"ok", false}, {"error", "no control connection"}};
    }
    std::string got;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') got += c;
    auto r = nlohmann::json::parse(got, nullptr, false);
    return r.is_discarded() ? nlohmann::json{{"ok", false}, {"error", got}} : r;
  }
  bool Ok(nlohmann::json req) { return Call(std::move(req)).value("ok", false); }

  // Merges into the printer's state and pushes exactly these members.
  bool State(const std::string& ip, nlohmann::json set, bool asText = false, bool inParams = false) {
    return Ok({{"cmd", "state"}, {"ip", ip}, {"set", std::move(set)}, {"text", asText}, {"params", inParams}});
  }
  // Changes the printer's state without pushing it.
  bool QuietState(const std::string& ip, nlohmann::json set) {
    return Ok({{"cmd", "state"}, {"ip", ip}, {"set", std::move(set)}, {"push", false}});
  }
  // Starts one of the simulator's scenarios (see tools/creality_sim.py) in the background.
  bool Scenario(const std::string& ip, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return Ok({{"cmd", "scenario"}, {"ip", ip}, {"name", name}, {"args", std::move(args)}});
  }
  // {"running": bool, "step": text, "error": text}
  nlohmann::json ScenarioState(const std::string& ip) { return Call({{"cmd", "scenario_state"}, {"ip", ip}}); }
  // True once the scenario has ended without an error.
  bool ScenarioDone(const std::string& ip, std::chrono::milliseconds within) {
    waitUntil([&] { return !ScenarioState(ip).value("running", true); }, within);
    nlohmann::json st = ScenarioState(ip);
    return !st.value("running", true) && st.value("error", "x").empty();
  }
  // Status codes of the hub's Close frames, one per ended connection (1006: none was sent).
  std::vector<int> CloseCodes(const std::string& ip) {
    std::vector<int> out;
    nlohmann::json got = Call({{"cmd", "received"}, {"ip", ip}});
    for (auto& c : got["connections"]) {
      if (c["event"] == "close" && c["code"].is_number()) out.push_back(c["code"]);
    }
    return out;
  }
  bool Slot(const std::string& ip, int box, int slot, nlohmann::json set, bool push = true) {
    return Ok({{"cmd", "slot"}, {"ip", ip}, {"box", box}, {"slot", slot}, {"set", std::move(set)}, {"push", push}});
  }
  bool Drop(const std::string& ip, double downSeconds = 0) { return Ok({{"cmd", "drop"}, {"ip", ip}, {"down", downSeconds}}); }
  bool Silence(const std::string& ip, bool on) { return Ok({{"cmd", "silence"}, {"ip", ip}, {"on", on}}); }
  // The file list (retGcodeFileInfo2 entries) the printer answers with.
  bool Files(const std::string& ip, nlohmann::json entries) {
    return Ok({{"cmd", "files"}, {"ip", ip}, {"entries", std::move(entries)}});
  }
  // One WebSocket frame as it is: `bytes` need not be UTF-8 even in a text frame (opcode 1).
  static nlohmann::json Frame(bool fin, int opcode, const std::string& bytes) {
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    return {{"fin", fin}, {"opcode", opcode}, {"hex", hex}};
  }
  bool Frames(const std::string& ip, nlohmann::json frames) {
    return Ok({{"cmd", "frames"}, {"ip", ip}, {"frames", std::move(frames)}});
  }
  // Pings every connection of the printer; true once each answered with a pong.
  bool Ping(const std::string& ip, const std::string& data) {
    return Ok({{"cmd", "ping"}, {"ip", ip}, {"data", data}});
  }
  // The texts the printer received, in order.
  std::vector<std::string> Received(const std::string& ip) {
    std::vector<std::string> out;
    nlohmann::json got = Call({{"cmd", "received"}, {"ip", ip}});
    for (auto& m : got["messages"]) out.push_back(m["text"]);
    return out;
  }
  int Count(const std::string& ip, const std::string& text) {
    int n = 0;
    for (auto& t : Received(ip)) n += t == text;
    return n;
  }
  // Times (Unix seconds) at which connections opened.
  std::vector<double> Opened(const std::string& ip) {
    std::vector<double> out;
    nlohmann::json got = Call({{"cmd", "received"}, {"ip", ip}});
    for (auto& c : got["connections"]) {
      if (c["event"] == "open") out.push_back(c["t"]);
    }
    return out;
  }
  nlohmann::json PrinterState(const std::string& ip) {
    nlohmann::json got = Call({{"cmd", "get"}, {"ip", ip}});
    return got["state"];
  }

 private:
  bool connect() {
    disconnect();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<std::string> ips_;
  CrealitySimOptions opt_;
  int port_ = 0;
  int fd_ = -1;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace tavlo::test
