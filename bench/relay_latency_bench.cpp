// From a printer's FINISH report to the phone: 100 simulated Bambu Lab printers behind one real
// mosquitto broker (TLS, one listener per printer address), the whole hub in this process
// (Supervisor, monitors, event hub, relay session) signed in through the Firebase Auth emulator,
// the fake relay service, Google's Cloud Firestore emulator (with the repository's security
// rules) behind the fault proxy (tools/fault_proxy.py), and the phone app: the Firebase JS SDK
// (tools/phone_app.mjs) signed in as the same user, listening to the events with onSnapshot
// straight on the emulator. Each printer finishes ROUNDS prints; the report is published on the
// printer's own report topic by this process, and the time it was published is compared with
// the times the services and the phone record (one wall clock, one machine):
//   phone_* : FINISH report -> the phone's onSnapshot handing over the event document
//   job_*   : FINISH report -> the "job" message at the relay service
//   event_* : FINISH report -> the event document's create at the proxy before the emulator
// As a reference of the same path without the hub, mqtt_* is the broker's delivery of the same
// report to a plain subscriber in this process.
//
// Needs mosquitto, mosquitto_passwd, openssl, python3-paho-mqtt, python3-websockets, node with
// tests/node_modules (firebase, firebase-tools); binds 127.0.22.1-100:8883 and 127.0.22.200; the
// emulator needs Java. Environment: RELAY_BENCH_PRINTERS (100), RELAY_BENCH_ROUNDS (3),
// RELAY_BENCH_PHONE_LIMIT (150): the phone lists the newest that many events, as its screen does;
// 0 listens to the whole collection, whose every change costs the emulator and the SDK more as
// it grows (a round of 100 finishes at its fifth round: p50 about 1.7 s behind the create).
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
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
constexpr const char* kProject = "demo-tavlo-bench";
constexpr const char* kApiKey = "bench-api-key";
constexpr const char* kEmail = "bench@example.com";
constexpr const char* kPassword = "bench-password-1";

std::string ipOf(int i) { return "127.0.22." + std::to_string(i + 1); }

// serialOf(7) is "RLAT00007". The prefix is the one passed to the simulator, and the serial is
// also the middle part of the report topic.
std::string serialOf(int i) {
  char s[32];
  std::snprintf(s, sizeof s, "RLAT%05d", i);
  return s;
}

// Wall-clock seconds with fractions. A steady clock would not do, because these times are
// subtracted from times recorded by other processes.
double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A failed request gives a null record, over which a caller's loop runs zero times. A body that
// isn't JSON gives a discarded value instead of an exception.
Record getJSON(const std::string& url) {
  HttpRequest r;
  r.URL = url;
  r.MaxBody = 512u << 20;
  auto a = httpDo(r);
  return a ? Record::parse(a->Body, nullptr, false) : Record();
}

long send(const std::string& method, const std::string& url, const std::string& body,
          std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.Method = method;
  r.URL = url;
  r.Body = body;
  r.Headers = std::move(headers);
  r.Headers.emplace_back("Content-Type", "application/json");
  auto a = httpDo(r);
  return a ? a->Status : 0;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The phone's first sighting of each event of round `r`: printer id -> Unix seconds.
std::map<std::string, double> phoneSaw(const std::string& log, int r) {
  std::map<std::string, double> out;
  std::istringstream in(slurp(log));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("{")) continue;
    Record l = Record::parse(line, nullptr, false);
    if (!l.is_object() || l.value("kind", "") != "event" || l.value("change", "") != "added") continue;
    const Record& d = l["data"];
    std::string task = d.contains("job") ? d["job"].value("name", "") : "";
    std::string id = d.value("printerId", "");
    if (task.starts_with("parca-" + std::to_string(r) + "-") && !out.contains(id)) out[id] = getNum(l, "at") / 1000;
  }
  return out;
}

// A plain MQTT client of the broker: publishes the printers' reports and, as the reference,
// notes when the broker delivers them back.
class Mqtt {
 public:
  explicit Mqtt(const std::string& dir) {
    mosquitto_lib_init();
    // A client without an ID must ask for a clean session, hence true. The last argument is handed
    // back to the message callback as self.
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_username_pw_set(m_, "bblp", kCode);
    mosquitto_tls_set(m_, (dir + "/cert.pem").c_str(), nullptr, nullptr, nullptr, nullptr);
    // The certificate is issued to "bench" while the connection goes to an IP address, so the host
    // name comparison has to be off.
    mosquitto_tls_insecure_set(m_, true);
    // Runs on the thread started by mosquitto_loop_start, while Delivered and Forget are called
    // from the benchmark's thread; mu_ guards the map between them. The RUNNING reports come back
    // too and are skipped, as only finishes are timed.
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* me = static_cast<Mqtt*>(self);
      std::string body(static_cast<const char*>(msg->payload), msg->payloadlen);
      if (body.find("\"FINISH\"") == std::string::npos) return;
      std::lock_guard lk(me->mu_);
      me->delivered_[msg->topic] = unixNow();
    });
    // The listeners belong to one broker, so a connection to the first printer's address can
    // publish and receive the topics of all printers.
    mosquitto_connect(m_, ipOf(0).c_str(), 8883, 30);
    mosquitto_subscribe(m_, nullptr, "device/+/report", 0);
    mosquitto_loop_start(m_);
  }
  ~Mqtt() {
    // Disconnecting first lets the network thread end. The client is destroyed only after that
    // thread has stopped, since the thread uses both it and this object.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  double Publish(const std::string& serial, const std::string& json) {
    // Taken before the publish call, so the time the client library needs to send the report
    // counts towards every latency.
    double t = unixNow();
    std::string topic = "device/" + serial + "/report";
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(json.size()), json.data(), 0, false);
    return t;
  }
  // Returns 0 if no finish of this printer has come back since the last Forget; callers must not
  // treat that as a time.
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
  // The Auth emulator (firebase-tools), its files in this run's folder.
  {
    std::ofstream f(dir + "/firebase.json");
    f << R"({"emulators":{"auth":{"host":")" << kServices << R"(","port":47105},"ui":{"enabled":false},)"
      << R"("hub":{"host":")" << kServices << R"(","port":47106},"logging":{"host":")" << kServices
      << R"(","port":47107}}})";
  }
  setenv("TMPDIR", dir.c_str(), 1);
  pid_t auth = spawn({src + "/tests/node_modules/.bin/firebase", "emulators:start", "--only", "auth", "--project", kProject,
                      "--config", dir + "/firebase.json"},
                     dir + "/auth.log");
  unsetenv("TMPDIR");
  const std::string authAt = std::string(kServices) + ":47105";
  // The emulator answers through the proxy once it is up (a few seconds of Java).
  waitFor([&] {
    HttpRequest up;
    up.URL = std::string("http://") + kServices + ":47103/";
    auto a = httpDo(up);
    return a && a->Status == 200;
  }, 90s);
  waitFor([&] {
    return getJSON("http://" + authAt + "/emulator/v1/projects/" + std::string(kProject) + "/config").contains("signIn");
  }, 120s);
  // The user, and the repository's rules in the project: the hub and the phone reach only the
  // user's own documents, as in the real service.
  send("POST", "http://" + authAt + "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=" + kApiKey,
       Record{{"email", kEmail}, {"password", kPassword}, {"returnSecureToken", true}}.dump());
  {
    Record rules = {{"rules", {{"files", {{{"name", "firestore.rules"}, {"content", slurp(src + "/firestore.rules")}}}}}}};
    long st = send("PUT", std::string("http://") + kServices + ":47104/emulator/v1/projects/" + kProject + ":securityRules",
                   rules.dump(), {{"Authorization", "Bearer owner"}});
    state.counters["rules_loaded"] = st == 200 ? 1 : 0;
  }
  std::string base = src + "/tests/data/bambu/bambuboard_X1_printer2_RUNNING_compact.json";
  pid_t sim = spawn({"/usr/bin/python3", src + "/tools/bambu_sim.py", "--host", ipOf(0), "--code", kCode, "--count",
                     std::to_string(printers), "--prefix", "RLAT", "--base", base},
                    dir + "/sim.log");
  std::this_thread::sleep_for(2s);

  setenv("VARNITEL_RELAY_URL", (std::string("wss://") + kServices + ":47102/v1/relay").c_str(), 1);
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  setenv("FIRESTORE_EMULATOR_HOST", (std::string(kServices) + ":47103").c_str(), 1);
  setenv("TAVLO_FIREBASE_PROJECT_ID", kProject, 1);
  setenv("TAVLO_FIREBASE_API_KEY", kApiKey, 1);
  setenv("FIREBASE_AUTH_EMULATOR_HOST", authAt.c_str(), 1);
  setenv("TAVLO_DATA_DIR", dir.c_str(), 1);
  setenv("VARNITEL_UPDATE_URL", "http://127.0.0.1:9/manifest.json", 1);
  setenv("VARNITEL_PAIR_URL", "http://127.0.0.1:9", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("TAVLO_DEV_PRINTERS_JSON");

  // The phone, signed in and listening before the hub starts.
  setenv("PHONE_APP_PASSWORD", kPassword, 1);
  const std::string phoneLog = dir + "/phone.log";
  pid_t phone = spawn({"node", src + "/tools/phone_app.mjs", "--auth", authAt, "--firestore",
                       std::string(kServices) + ":47104", "--project", kProject, "--api-key", kApiKey, "--email", kEmail,
                       "--input", "no", "--limit", std::to_string(envInt("RELAY_BENCH_PHONE_LIMIT", 150))},
                      phoneLog);
  unsetenv("PHONE_APP_PASSWORD");
  state.counters["phone_ready"] = waitFor([&] { return slurp(phoneLog).find(R"("kind":"ready")") != std::string::npos; }, 90s);

  Mqtt mqtt(dir);
  std::vector<double> job, event, ref, seen;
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
    state.counters["signed_in"] = sup.SignIn(kEmail, kPassword).has_value();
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
      waitFor([&] { return static_cast<int>(phoneSaw(phoneLog, r).size()) >= printers; }, 20s);
      std::map<std::string, double> phoneAt = phoneSaw(phoneLog, r);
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
        if (phoneAt.contains(id)) seen.push_back(1000 * (phoneAt[id] - sent[i]));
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
  state.counters["phone_n"] = static_cast<double>(seen.size());
  state.counters["phone_p50_ms"] = percentile(seen, 0.50);
  state.counters["phone_p99_ms"] = percentile(seen, 0.99);
  state.counters["job_n"] = static_cast<double>(job.size());
  state.counters["job_p50_ms"] = percentile(job, 0.50);
  state.counters["job_p99_ms"] = percentile(job, 0.99);
  state.counters["event_n"] = static_cast<double>(event.size());
  state.counters["event_p50_ms"] = percentile(event, 0.50);
  state.counters["event_p99_ms"] = percentile(event, 0.99);
  state.counters["mqtt_p50_ms"] = percentile(ref, 0.50);
  state.counters["mqtt_p99_ms"] = percentile(ref, 0.99);
  finish(sim);
  finish(phone);
  finish(auth);
  finish(docs);
  finish(emulator);
  finish(relay);
  finish(broker);
}

// The run mostly sleeps and waits, so wall time is reported; processor time would say little.
BENCHMARK(BM_FinishToPhone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
