// Test peers of the Bambu Lab monitor: a real mosquitto broker with TLS (self-signed certificate)
// and the printer's password file, standing where the printer's own broker stands, and the
// printer simulator (tools/bambu_sim.py) publishing through it.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "core/printer.h"
#include "support/python_tool.h"
#include "support/run_quiet.h"
#include "support/test_support.h"

namespace tavlo::test {

// A simulated printer as the printer list gives it.
inline PrinterInfo simPrinter(const std::string& ip, const std::string& serial, const std::string& code) {
  PrinterInfo p;
  p.ID = "p-" + serial;
  p.Name = "Sim " + serial;
  p.Kind = "bambu";
  p.IP = ip;
  p.AccessCode = code;
  p.Serial = serial;
  return p;
}

class BambuBroker {
 public:
  // With `simPort`, the printer's port takes a single client at a time, as small printers do;
  // the simulator and Publish come in through simPort instead.
  BambuBroker(std::string ip, std::string code, int port = 8883, int simPort = 0)
      : ip_(std::move(ip)), code_(std::move(code)), port_(port), simPort_(simPort) {
    runQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem", "-days", "2", "-subj", "/CN=bambu-printer"});
    runQuiet({"mosquitto_passwd", "-c", "-b", dir_ / "passwd", "bblp", code_});
    writeFile(dir_ / "mosquitto.conf", "per_listener_settings false\n"
                                       "allow_anonymous false\n"
                                       "password_file " + dir_ / "passwd" + "\n"
                                       "persistence false\n"
                                       "user root\n"
                                       "max_inflight_messages 0\n"
                                       "log_dest stderr\n"
                                       "log_type error\nlog_type warning\n"
                                       "listener " + std::to_string(port_) + " " + ip_ + "\n" +
                                       (simPort_ ? "max_connections 1\n" : "") +
                                       "certfile " + dir_ / "cert.pem" + "\n"
                                       "keyfile " + dir_ / "key.pem" + "\n" +
                                       (simPort_ ? "listener " + std::to_string(simPort_) + " " + ip_ + "\n"
                                                   "certfile " + dir_ / "cert.pem" + "\n"
                                                   "keyfile " + dir_ / "key.pem" + "\n"
                                                 : ""));
  }
  ~BambuBroker() { Stop(); }

  bool Start() {
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{"mosquitto", "-c", dir_ / "mosquitto.conf"});
    // A probe of a single-client port would take its one place: the other port is probed.
    return waitForPort(ip_, SimPort(), std::chrono::seconds(10));
  }
  void Stop() {
    if (proc_) {
      ::kill(proc_->Pid(), SIGCONT);
      proc_->Stop();
    }
    proc_.reset();
  }
  // A broker that stops answering without closing anything.
  void Freeze() { ::kill(proc_->Pid(), SIGSTOP); }
  void Thaw() { ::kill(proc_->Pid(), SIGCONT); }

  const std::string& Ip() const { return ip_; }
  const std::string& Code() const { return code_; }
  int Port() const { return port_; }
  // Where the simulator and Publish connect.
  int SimPort() const { return simPort_ ? simPort_ : port_; }
  std::string Cert() const { return dir_ / "cert.pem"; }
  std::string Log() const { return proc_ ? proc_->Output() : ""; }

  // Publishes one message as a client of this broker (QoS 1, waits for the acknowledgement). With
  // -d a failure's log shows how far mosquitto_pub got.
  bool Publish(const std::string& topic, const std::string& payload) const {
    return runQuiet({"mosquitto_pub", "-d", "-h", ip_, "-p", std::to_string(SimPort()), "--cafile", Cert(), "--insecure",
                     "-u", "bblp", "-P", code_, "-q", "1", "-t", topic, "-m", payload});
  }

 private:
  TempDir dir_;
  std::string ip_, code_;
  int port_, simPort_;
  std::unique_ptr<ChildProcess> proc_;
};

class BambuSim {
 public:
  BambuSim(const BambuBroker& b, std::vector<std::string> serials, std::string base = "", double interval = 0,
           int count = 0)
      : broker_(b) {
    std::vector<std::string> argv = {"--host", b.Ip(), "--port", std::to_string(b.SimPort()), "--code", b.Code()};
    for (auto& s : serials) argv.insert(argv.end(), {"--serial", s});
    if (!base.empty()) argv.insert(argv.end(), {"--base", base});
    if (interval > 0) argv.insert(argv.end(), {"--interval", std::to_string(interval)});
    if (count > 0) argv.insert(argv.end(), {"--count", std::to_string(count)});
    proc_ = startPythonTool("bambu_sim.py", argv);
  }
  bool Ready() {
    return waitUntil([&] { return Output().find("ready") != std::string::npos; }, std::chrono::seconds(15));
  }
  std::string Output() const { return proc_->Output(); }
  // How many lines of the output contain `text`.
  int Count(const std::string& text) const {
    int n = 0;
    std::string out = Output();
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // A partial report: merged into the simulated state and sent as it is.
  bool Report(const std::string& serial, const std::string& json) {
    return broker_.Publish("sim/" + serial + "/control", R"({"report":)" + json + "}");
  }
  bool Raw(const std::string& serial, const std::string& text);

 private:
  const BambuBroker& broker_;
  std::unique_ptr<ChildProcess> proc_;
};

// Sends `text` as a JSON string, so it need not be JSON itself: a"b becomes {"raw":"a\"b"}. Only
// quotes and backslashes are escaped, so `text` must hold no control characters.
inline bool BambuSim::Raw(const std::string& serial, const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  return broker_.Publish("sim/" + serial + "/control", R"({"raw":)" + quoted + "}");
}

}  // namespace tavlo::test
