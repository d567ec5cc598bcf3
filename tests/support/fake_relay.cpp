/*
 * Starts the Python relay on two ports of its own and steers it over plain HTTP. The constructor
 * makes the certificates when TLS is on, launches the service and records the outcome in ready_,
 * so a test checks Ready() before the rest. The control methods all go through call(), which
 * addresses the control port, while the hub under test connects to the WebSocket port named by
 * URL().
 */
#include "support/fake_relay.h"

#include "base/http_client.h"
#include "support/python_tool.h"

namespace tavlo::test {
namespace {

// A command that gives no exit code within 30 seconds counts as failed, like one that exits with a
// non-zero code.
bool run(std::vector<std::string> argv) {
  ChildProcess p(std::move(argv));
  auto rc = p.Wait(std::chrono::seconds(30));
  return rc && *rc == 0;
}

}  // namespace

FakeRelay::FakeRelay(std::string host, bool tls, std::string certName) : host_(std::move(host)), tls_(tls) {
  std::vector<std::string> args;  // after the two ports
  if (tls_) {
    std::string san = certName.empty() ? "IP:" + host_ : "DNS:" + certName;
    writeFile(dir_ / "ext.cnf", "subjectAltName=" + san + "\n");
    // The order matters: the CA is made first because the third command signs the server's request
    // with its key, and && stops at the first failure. -nodes leaves the keys without a
    // passphrase, so nothing prompts for one.
    bool ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", dir_ / "ca.key", "-out", dir_ / "ca.pem", "-days", "2", "-subj", "/CN=Tavlo Test CA"}) &&
              run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   dir_ / "key.pem", "-out", dir_ / "req.csr", "-subj", "/CN=relay"}) &&
              run({"openssl", "x509", "-req", "-in", dir_ / "req.csr", "-CA", dir_ / "ca.pem", "-CAkey", dir_ / "ca.key",
                   "-CAcreateserial", "-out", dir_ / "cert.pem", "-days", "2", "-extfile", dir_ / "ext.cnf"});
    // ready_ is still false and proc_ still null here, so Output() is empty when openssl was the
    // problem.
    if (!ok) return;
    args.push_back(dir_ / "cert.pem");
    args.push_back(dir_ / "key.pem");
  }
  // A port free a moment ago may be taken before the service binds it: pick again then.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    ctlPort_ = freePort(host_);
    // Nothing holds the control port yet, so freePort may hand out the same number twice.
    do {
      wsPort_ = freePort(host_);
    } while (wsPort_ == ctlPort_);
    std::vector<std::string> argv = {host_, std::to_string(ctlPort_), std::to_string(wsPort_)};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = startPythonTool("fake_relay.py", argv);
    // Running() is asked last: if another program answers on these ports, our service may have
    // exited, and open ports alone would look like success.
    ready_ = waitForPort(host_, ctlPort_, std::chrono::seconds(10)) &&
             waitForPort(host_, wsPort_, std::chrono::seconds(5)) && proc_->Running();
  }
}

std::string FakeRelay::URL() const {
  return std::string(tls_ ? "wss://" : "ws://") + host_ + ":" + std::to_string(wsPort_) + "/v1/relay";
}

std::string FakeRelay::Output() const { return proc_ ? proc_->Output() : ""; }

Record FakeRelay::call(const std::string& method, const std::string& path, const Record& body) {
  HttpRequest r;
  r.Method = method;
  r.MaxBody = 256u << 20;  // camera frames add up
  r.URL = "http://" + host_ + ":" + std::to_string(ctlPort_) + path;
  // A null body means none is sent, as for the GET calls. Record::object() is not null, so Drop()
  // and Reset() post "{}".
  if (!body.is_null()) {
    r.Body = body.dump();
    r.Headers = {{"Content-Type", "application/json"}};
  }
  auto a = httpDo(r);
  if (!a) return nullptr;
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing into
  // the test.
  return Record::parse(a->Body, nullptr, false);
}

void FakeRelay::Auth(const std::string& answer, const std::string& code, double delaySeconds) {
  call("POST", "/_auth", {{"answer", answer}, {"code", code}, {"delay", delaySeconds}});
}
int FakeRelay::Send(const Record& msg) { return static_cast<int>(getNum(call("POST", "/_send", {{"msg", msg}}), "sent")); }
int FakeRelay::SendRaw(const std::string& text) { return static_cast<int>(getNum(call("POST", "/_send", {{"raw", text}}), "sent")); }
int FakeRelay::SendSize(size_t bytes) { return static_cast<int>(getNum(call("POST", "/_send", {{"size", bytes}}), "sent")); }
int FakeRelay::Drop() { return static_cast<int>(getNum(call("POST", "/_drop", Record::object()), "dropped")); }
void FakeRelay::Silent(bool on) { call("POST", "/_silent", {{"on", on}}); }
void FakeRelay::Reset() { call("POST", "/_reset", Record::object()); }
Record FakeRelay::Messages() { return call("GET", "/_messages"); }
Record FakeRelay::Errors() { return call("GET", "/_errors"); }
Record FakeRelay::State() { return call("GET", "/_state"); }

std::vector<Record> FakeRelay::Of(const std::string& t) {
  std::vector<Record> out;
  Record all = Messages();
  // A failed call is not an array either, so it gives the same empty list as no messages.
  if (!all.is_array()) return out;
  for (const auto& m : all) {
    if (getString(m["msg"], "t") == t) out.push_back(m["msg"]);
  }
  return out;
}

}  // namespace tavlo::test
