// From a printer's FINISH report to the phone: 100 simulated Bambu Lab printers behind one real
// mosquitto broker (TLS, one listener per printer address), the whole hub in this process
// (Supervisor, monitors, event hub, relay session), the fake relay service and Google's Cloud
// Firestore emulator behind the fault proxy (tools/fault_proxy.py). Each printer finishes ROUNDS prints; the report is published on the printer's own
// report topic by this process, and the time it was published is compared with the arrival time
// the two services record:
//   job_*   : FINISH report -> the "job" message at the relay service
//   event_* : FINISH report -> the event document's create at the proxy before the emulator
// As a reference of the same path without the hub, mqtt_* is the broker's delivery of the same
// report to a plain subscriber in this process.
//
// Needs mosquitto, mosquitto_passwd, openssl, python3-paho-mqtt, python3-websockets; binds
// 127.0.22.1-100:8883 and 127.0.22.200; the emulator needs Java. Environment: RELAY_BENCH_PRINTERS (100),
// RELAY_BENCH_ROUNDS (3).
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/supervisor.h"
#include "base/log.h"
#include "cloud/firebase.h"
#include "devices/bambu/bambu_monitor.h"
#include "base/http_client.h"
#include "bench_support.h"

namespace {

using namespace tavlo;
using namespace tavlo::bench;
using namespace std::chrono_literals;

constexpr const char* kCode = "24681357";
constexpr const char* kServices = "127.0.22.200";

std::string ipOf(int i) { return "127.0.22." + std::to_string(i + 1); }

std::string serialOf(int i) {
  char s[32];
  std::snprintf(s, sizeof s, "RLAT%05d", i);
  return s;
}

double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

Record getJSON(const std::string& url) {
  HttpRequest r;
  r.URL = url;
  r.MaxBody = 512u << 20;
  auto a = httpDo(r);
  return a ? Record::parse(a->Body, nullptr, false) : Record();
}

// A plain MQTT client of the broker: publishes the printers' reports and, as the reference,
// notes when the broker delivers them back.
class Mqtt {
 public:
  explicit Mqtt(const std::string& dir) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_username_pw_set(m_, "bblp", kCode);
    mosquitto_tls_set(m_, (dir + "/cert.pem").c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_tls_insecure_set(m_, true);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* me = static_cast<Mqtt*>(self);
      std::string body(static_cast<const char*>(msg->payload), msg->payloadlen);
      if (body.find("\"FINISH\"") == std::string::npos) return;
      std::lock_guard lk(me->mu_);
      me->delivered_[msg->topic] = unixNow();
    });
    mosquitto_connect(m_, ipOf(0).c_str(), 8883, 30);
    mosquitto_subscribe(m_, nullptr, "device/+/report", 0);
    mosquitto_loop_start(m_);
  }
  ~Mqtt() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  double Publish(const std::string& serial, const std::string& json) {
    double t = unixNow();
    std::string topic = "device/" + serial + "/report";
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(json.size()), json.data(), 0, false);
    return t;
  }
  double Delivered(const std::string& serial) {
    std::lock_guard lk(mu_);
    auto it = delivered_.find("device/" + serial + "/report");
    return it == delivered_.end() ? 0 : it->second;
  }
  void Forget() {
    std::lock_guard lk(mu_);
    delivered_.clear();
  }

 private:
  mosquitto* m_;
  std::mutex mu_;
  std::map<std::string, double> delivered_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_FinishToPhone(benchmark::State& state) {
  const int printers = envInt("RELAY_BENCH_PRINTERS", 100);
  const int rounds = envInt("RELAY_BENCH_ROUNDS", 3);
  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setupLogAt(dir + "/hub.log");
  const std::string src = TAVLO_SOURCE_DIR;

  // The printers' broker.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=bench"},
      dir + "/openssl.log");
  run({"mosquitto_passwd", "-c", "-b", dir + "/passwd", "bblp", kCode}, dir + "/passwd.log");
  {
    std::ofstream c(dir + "/mosquitto.conf");
    c << "per_listener_settings false\nallow_anonymous false\npassword_file " << dir
      << "/passwd\npersistence false\nuser root\nmax_inflight_messages 0\nlog_dest stderr\nlog_type error\n";
    for (int i = 0; i < printers; ++i) {
      c << "listener 8883 " << ipOf(i) << "\ncertfile " << dir << "/cert.pem\nkeyfile " << dir << "/key.pem\n";
    }
  }
  pid_t broker = spawn({"mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
  // The relay's service: certificate of a CA of our own, trusted through SSL_CERT_FILE.
  {
    std::ofstream e(dir + "/ext.cnf");
    e << "subjectAltName=IP:" << kServices << "\n";
  }
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=Bench CA"},
      dir + "/openssl.log");
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/rkey.pem", "-out", dir + "/r.csr", "-subj", "/CN=relay"},
      dir + "/openssl.log");
  run({"openssl", "x509", "-req", "-in", dir + "/r.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", dir + "/rcert.pem", "-days", "2", "-extfile", dir + "/ext.cnf"},
      dir + "/openssl.log");
  pid_t relay = spawn({"/usr/bin/python3", src + "/tools/fake_relay.py", kServices, "47101", "47102",
                       dir + "/rcert.pem", dir + "/rkey.pem"},
                      dir + "/relay.log");
  pid_t emulator = spawn({"/usr/bin/python3", src + "/tools/firestore_emulator.py", "serve", "--host", kServices,
                          "--port", "47104"},
                         dir + "/firestore.log");
  pid_t docs = spawn({"/usr/bin/python3", src + "/tools/fault_proxy.py", "--host", kServices, "--port", "47103",
                      "--upstream", std::string(kServices) + ":47104"},
                     dir + "/proxy.log");
  // The emulator answers through the proxy once it is up (a few seconds of Java).
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    HttpRequest up;
    up.URL = std::string("http://") + kServices + ":47103/";
    if (auto a = httpDo(up); a && a->Status == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  std::string base = src + "/tests/data/bambu/bambuboard_X1_printer2_RUNNING_compact.json";
  pid_t sim = spawn({"/usr/bin/python3", src + "/tools/bambu_sim.py", "--host", ipOf(0), "--code", kCode, "--count",
                     std::to_string(printers), "--prefix", "RLAT", "--base", base},
                    dir + "/sim.log");
  std::this_thread::sleep_for(2s);

  setenv("VARNITEL_RELAY_URL", (std::string("wss://") + kServices + ":47102/v1/relay").c_str(), 1);
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  setenv("FIRESTORE_EMULATOR_HOST", (std::string(kServices) + ":47103").c_str(), 1);
  setenv("TAVLO_FIREBASE_PROJECT_ID", "demo-tavlo-bench", 1);
  setenv("TAVLO_DATA_DIR", dir.c_str(), 1);
  setenv("VARNITEL_UPDATE_URL", "http://127.0.0.1:9/manifest.json", 1);
  setenv("VARNITEL_PAIR_URL", "http://127.0.0.1:9", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("TAVLO_DEV_PRINTERS_JSON");

  Mqtt mqtt(dir);
  std::vector<double> job, event, ref;
  for (auto _ : state) {
    SupervisorOptions opt;
    opt.SeenPath = dir + "/seen_events.json";
    opt.MakeMonitor = [](const PrinterInfo& p, EventSink* hub, const SettingsData&) -> std::shared_ptr<Monitor> {
      BambuOptions o;
      o.Fetch = [](const PrinterInfo&, const std::string&, const std::string&) { return std::optional<SliceInfo>(); };
      return std::make_shared<BambuMonitor>(p, hub, o);
    };
    auto settings = loadSettingsFrom(dir + "/settings.json");
    Supervisor sup(settings, opt);
    sup.Start();
    // The emulator's owner: no security rules are loaded here.
    sup.Account().ApplyForTest("owner", "", 3600, "u1");
    std::vector<PrinterInfo> list;
    for (int i = 0; i < printers; ++i) {
      PrinterInfo p;
      p.ID = "printer" + std::to_string(i);
      p.Name = "Yazıcı " + std::to_string(i);
      p.Kind = "bambu";
      p.IP = ipOf(i);
      p.AccessCode = kCode;
      p.Serial = serialOf(i);
      list.push_back(p);
    }
    sup.Apply(list);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!sup.GetRelay().Active() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    for (;;) {
      int up = 0;
      for (auto& p : list) up += sup.MonitorFor(p.ID)->Summary()["lastSeen"].get<int64_t>() > 0 ? 1 : 0;
      if (up == printers || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    state.counters["relay_active"] = sup.GetRelay().Active() ? 1 : 0;

    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < printers; ++i) {
        char running[256];
        std::snprintf(running, sizeof running,
                      R"({"print":{"gcode_state":"RUNNING","task_id":"%d%03d","subtask_name":"parca-%d-%d","mc_percent":50,"command":"push_status"}})",
                      r + 1, i, r, i);
        mqtt.Publish(serialOf(i), running);
      }
      std::this_thread::sleep_for(2s);
      mqtt.Forget();
      std::vector<double> sent(printers);
      for (int i = 0; i < printers; ++i) {
        sent[i] = mqtt.Publish(serialOf(i), R"({"print":{"gcode_state":"FINISH","mc_percent":100,"command":"push_status"}})");
        std::this_thread::sleep_for(20ms);  // finishes spread out, as prints end
      }
      std::this_thread::sleep_for(3s);
      // Arrival times recorded by the services.
      std::map<std::string, double> jobAt, eventAt;
      for (auto& m : getJSON(std::string("http://") + kServices + ":47101/_messages")) {
        const Record& msg = m["msg"];
        if (getString(msg, "t") != "job" || getString(msg["job"], "status") != "finished") continue;
        std::string id = getString(msg, "printerId");
        if (!jobAt.contains(id)) jobAt[id] = getNum(m, "at");
      }
      for (auto& q : getJSON(std::string("http://") + kServices + ":47103/_proxy/requests")) {
        if (getString(q, "method") != "POST" || !getString(q, "path").ends_with("/events")) continue;
        std::string id = q["body"]["fields"]["printerId"].value("stringValue", "");
        std::string task = q["body"]["fields"]["job"]["mapValue"]["fields"]["name"].value("stringValue", "");
        if (task.starts_with("parca-" + std::to_string(r) + "-") && !eventAt.contains(id)) eventAt[id] = getNum(q, "at");
      }
      for (int i = 0; i < printers; ++i) {
        std::string id = "printer" + std::to_string(i);
        if (jobAt.contains(id)) job.push_back(1000 * (jobAt[id] - sent[i]));
        if (eventAt.contains(id)) event.push_back(1000 * (eventAt[id] - sent[i]));
        if (double d = mqtt.Delivered(serialOf(i)); d > 0) ref.push_back(1000 * (d - sent[i]));
      }
      HttpRequest reset;
      reset.Method = "POST";
      reset.URL = std::string("http://") + kServices + ":47101/_reset";
      (void)httpDo(reset);
    }
  }
  state.counters["printers"] = printers;
  state.counters["samples"] = static_cast<double>(printers * rounds);
  state.counters["job_n"] = static_cast<double>(job.size());
  state.counters["job_p50_ms"] = percentile(job, 0.50);
  state.counters["job_p99_ms"] = percentile(job, 0.99);
  state.counters["event_n"] = static_cast<double>(event.size());
  state.counters["event_p50_ms"] = percentile(event, 0.50);
  state.counters["event_p99_ms"] = percentile(event, 0.99);
  state.counters["mqtt_p50_ms"] = percentile(ref, 0.50);
  state.counters["mqtt_p99_ms"] = percentile(ref, 0.99);
  finish(sim);
  finish(docs);
  finish(emulator);
  finish(relay);
  finish(broker);
}

BENCHMARK(BM_FinishToPhone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
