// The whole program among its peers, as a user runs it: simulated Bambu Lab printers, each on a
// loopback address of its own with its broker (TLS), its FTPS server holding the job's 3MF and
// the simulator; and the hub program itself, as a child process with a data folder that outlives
// it (so it can be killed and started again), signed into the test account through its panel.
//
//   TestAccount account; ASSERT_TRUE(account.Use());
//   BambuPrinterPeer x1("127.0.0.151", "x1", "Atölye X1", "coin", kCoin3mf);
//   ASSERT_TRUE(x1.Start()) << x1.Output();
//   account.Docs.Put("users/" + uid + "/printers/x1", x1.PrinterDoc());
//   HubProgram hub; ASSERT_TRUE(hub.Start()); ASSERT_TRUE(hub.SignIn(email, password));
//
// Needs root (vsftpd serves as a local user).
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/record.h"
#include "support/bambu_peers.h"
#include "support/raw_http.h"
#include "support/test_support.h"
#include "support/vsftpd.h"

namespace tavlo::test {

inline constexpr const char* kCoin3mf = "tests/data/jobfiles/lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf";
inline constexpr const char* kIdleX1Report = "tests/data/bambu/openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json";

class BambuPrinterPeer {
 public:
  // `job` is the job's name; the printer keeps `jobFile` (a path in the source tree) as
  // /cache/<job>.3mf, where the hub looks for it.
  BambuPrinterPeer(std::string ip, std::string id, std::string name, std::string job, const std::string& jobFile)
      : Ip(std::move(ip)), Id(std::move(id)), Name(std::move(name)), Job(std::move(job)),
        Serial(serialFor(Ip)) {
    std::filesystem::create_directories(root_ / "cache");
    std::filesystem::copy_file(sourcePath(jobFile), root_ / ("cache/" + Job + ".3mf"));
  }

  bool Start() {
    ftp_ = std::make_unique<VsftpdServer>(Ip, root_.Path());
    if (!ftp_->Ok()) return false;
    broker_ = std::make_unique<BambuBroker>(Ip, kVsftpdAccessCode);
    if (!broker_->Start()) return false;
    sim_ = std::make_unique<BambuSim>(*broker_, std::vector<std::string>{Serial}, sourcePath(kIdleX1Report));
    return sim_->Ready();
  }
  std::string Output() const {
    return (ftp_ ? ftp_->Error() + ftp_->Log() : "") + (broker_ ? broker_->Log() : "") + (sim_ ? sim_->Output() : "");
  }

  // The printer document the phone app keeps for it (typed fields).
  Record PrinterDoc() const {
    auto str = [](const std::string& s) { return Record{{"stringValue", s}}; };
    Record yes = {{"booleanValue", true}};
    return {{"id", str(Id)},           {"isInFarm", yes},           {"isMonitored", yes},
            {"networkType", str("Bambu Lab (MQTT)")}, {"ipAddress", str(Ip)}, {"accessCode", str(kVsftpdAccessCode)},
            {"serialNumber", str(Serial)}, {"customName", str(Name)}, {"brand", str("Bambu Lab")}, {"model", str("X1 Carbon")}};
  }

  // A new job of this printer's file under `taskID`, up to RUNNING.
  bool StartJob(const std::string& taskID) {
    return sim_->Report(Serial, R"({"gcode_state":"PREPARE","subtask_name":")" + Job + R"(","task_id":")" + taskID +
                                    R"(","gcode_file":"/data/Metadata/plate_1.gcode","mc_percent":0,"mapping":[0,1,258,254]})") &&
           sim_->Report(Serial, R"({"gcode_state":"RUNNING","mc_percent":30,"mc_remaining_time":40})");
  }
  bool Finish() {
    return sim_->Report(Serial, R"({"mc_percent":100,"mc_remaining_time":0})") &&
           sim_->Report(Serial, R"({"gcode_state":"FINISH","mc_percent":100})");
  }
  // Paused and resumed at the printer itself.
  bool Pause() { return sim_->Report(Serial, R"({"gcode_state":"PAUSE"})"); }
  bool Resume() { return sim_->Report(Serial, R"({"gcode_state":"RUNNING"})"); }
  // How often the printer was asked to do `command` ("pause", "resume", "stop").
  int Asked(const std::string& command) const { return sim_->Count(Serial + " " + command); }

  const std::string Ip, Id, Name, Job, Serial;

 private:
  static std::string serialFor(const std::string& ip) {
    std::string digits;
    for (char c : ip) digits += c == '.' ? '0' : c;
    return "00M09A" + digits.substr(digits.size() > 9 ? digits.size() - 9 : 0);
  }

  TempDir root_;
  std::unique_ptr<VsftpdServer> ftp_;
  std::unique_ptr<BambuBroker> broker_;
  std::unique_ptr<BambuSim> sim_;
};

// The hub program with a data folder of its own that stays across its runs. The account comes
// from the environment the test account exported; the relay, update and pairing services are
// unreachable, so live jobs and requests go through the account's documents.
class HubProgram {
 public:
  HubProgram() : port_(freePort("127.0.0.1")) {
    writeFile(data_ / "settings.json", R"({"panelHost":"127.0.0.1","panelPort":)" + std::to_string(port_) + "}");
  }

  bool Start() {
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{hubBinary(), "-no-tray"},
                                           std::map<std::string, std::string>{
                                               {"TAVLO_DATA_DIR", data_.Path()},
                                               {"VARNITEL_RELAY_URL", "ws://127.0.0.1:1/"},
                                               {"VARNITEL_UPDATE_URL", "http://127.0.0.1:9/manifest.json"},
                                               {"VARNITEL_PAIR_URL", "http://127.0.0.1:9"},
                                               {"DBUS_SESSION_BUS_ADDRESS", ""},
                                               {"TAVLO_DEV_PRINTERS_JSON", ""}});
    return waitForPort("127.0.0.1", port_, std::chrono::seconds(60));
  }
  // Through the panel's sign-in, as the user does.
  bool SignIn(const std::string& email, const std::string& password) {
    RawResponse r = request("127.0.0.1", port_, "POST", "/api/login", {{"X-Tavlo", "1"}, {"Content-Type", "application/json"}},
                            Record{{"email", email}, {"password", password}}.dump());
    return r.Status == 200;
  }
  Record Status() { return request("127.0.0.1", port_, "GET", "/api/status").Json(); }
  // SIGKILL: no chance to save anything; the data folder stays as it was left.
  void Kill() {
    if (!proc_) return;
    ::kill(proc_->Pid(), SIGKILL);
    proc_->Wait(std::chrono::seconds(10));
  }
  bool Running() { return proc_ && proc_->Running(); }
  std::string Log() const { return readFile(data_ / "tavlo.log"); }
  std::string Output() const { return proc_ ? proc_->Output() : ""; }
  const TempDir& Data() const { return data_; }

 private:
  TempDir data_;
  int port_;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace tavlo::test
