// tools/fault_proxy.py as a test peer: an HTTP proxy that logs every request and answers with
// faults on demand. In front of the Cloud Firestore emulator (FirestoreEmulator starts one per
// object) it passes requests on; without an upstream it is a canned-answer server:
//
//   tavlo::test::FaultProxy proxy;                 // a free loopback port, no upstream
//   proxy.CannedAnswer(200, R"({"idToken": ...})");
//   ... point a client at "http://" + proxy.HostPort() ...
//   EXPECT_EQ(proxy.Requests().back()["path"], "/identitytoolkit.googleapis.com/v1/accounts:lookup");
//
// Stopped when the object goes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_support.h"

namespace tavlo::test {

class FaultProxy {
 public:
  // `upstream` "host:port"; "" for canned answers only (anything else gets 502).
  explicit FaultProxy(std::string host = "127.0.0.1", std::string upstream = "");
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  bool Ready() const { return port_ != 0; }
  std::string HostPort() const { return host_ + ":" + std::to_string(port_); }
  std::string Output() const;

  // Every request so far: [{method, path, query, body, auth, at, status}] (body: the JSON sent,
  // or its text; status: what the client got, 0 for no answer).
  nlohmann::json Requests() const;
  // The next `count` requests whose path contains `match` wait `delaySeconds`, then get
  // `status` with the service's error body (status 0: passed on after the wait).
  void Fault(int status, int count = 1, double delaySeconds = 0, const std::string& match = "");
  // The next `count` requests whose path contains `match` get exactly this answer.
  void CannedAnswer(int status, const std::string& body, int count = 1, const std::string& match = "");
  // The next `count` requests whose path contains `match` are passed on, and their answers lost
  // on the way back: the connection closes after the answer's head.
  void LoseAnswer(int count = 1, const std::string& match = "");
  // An outage: while down, every request is answered by closing its connection, none passed on.
  void SetDown(bool down);
  // That share of requests fails with 503 until set to 0 (writesOnly: document writes only).
  void FailShare(double rate, bool writesOnly = true);
  // No requests logged, no faults, no outage.
  void Reset();

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const;

  std::string host_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace tavlo::test
