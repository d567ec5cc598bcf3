// The relay service as a test peer (tools/fake_relay.py): a TLS WebSocket server with its own
// test CA (point the hub at it with SSL_CERT_FILE = CAFile()), and a control channel through
// which the test plays the phone.
//
//   FakeRelay relay("127.0.0.100");
//   ASSERT_TRUE(relay.Ready());
//   ScopedEnv url("VARNITEL_RELAY_URL", relay.URL()), ca("SSL_CERT_FILE", relay.CAFile());
//   relay.Send({{"t", "cmd"}, {"id", "c1"}, {"printerId", "p1"}, {"action", "pause"}});
//   waitUntil([&] { return !relay.Of("cmdResult").empty(); }, 5s);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/record.h"
#include "support/test_support.h"

namespace tavlo::test {

class FakeRelay {
 public:
  // `certName`: the name the server certificate is issued to ("" = `host` as an IP address).
  // tls false: a plain ws:// service.
  explicit FakeRelay(std::string host, bool tls = true, std::string certName = "");
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  bool Ready() const { return ready_; }
  std::string URL() const;
  std::string CAFile() const { return dir_ / "ca.pem"; }
  std::string Output() const;

  // How the next connections' "auth" is answered: "ready", "refuse" (with `code`) or "silent",
  // after `delaySeconds`.
  void Auth(const std::string& answer, const std::string& code = "", double delaySeconds = 0);
  // To every open connection; returns how many got it.
  int Send(const Record& msg);
  int SendRaw(const std::string& text);
  int SendSize(size_t bytes);
  int Drop();
  void Silent(bool on);
  void Reset();

  // Everything received: [{"conn": n, "msg": {...}}], and the messages of one kind.
  Record Messages();
  std::vector<Record> Of(const std::string& t);
  // Messages that broke the forms the hub must speak.
  Record Errors();
  // {"open": n, "connections": n, "ready": n}
  Record State();

 private:
  Record call(const std::string& method, const std::string& path, const Record& body = nullptr);

  TempDir dir_;
  std::string host_;
  bool tls_;
  int ctlPort_ = 0, wsPort_ = 0;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

}  // namespace tavlo::test
