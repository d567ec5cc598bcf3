// Google's Cloud Firestore emulator as the account's document database, with a fault proxy
// (tools/fault_proxy.py) in front of it. Three lines give a test a document store of its own:
//
//   tavlo::test::FirestoreEmulator fs;  // a project of its own, behind a proxy on a free port
//   ASSERT_TRUE(fs.Use());              // FIRESTORE_EMULATOR_HOST (the proxy) + TAVLO_FIREBASE_PROJECT_ID
//   tavlo::Firebase fb;                 // (signed in through AuthEmulator) now reads and writes fs
//
// One emulator serves every object: under ctest the one of the run (the fixture "firestore",
// named by the file in TAVLO_FIRESTORE_STATE), else one this program starts at its first object
// and ends at its exit. Tests are kept apart by project ("demo-tavlo-<pid>-<n>"), each with the
// repository's security rules loaded: requests need the ID token of the user whose documents
// they touch (AuthEmulator's, or IdToken(uid) here). Seeding and reading (Put, Documents, ...)
// go straight to the emulator as its owner, past the rules and the proxy; faults, the request
// log and outages are the proxy's. Documents are typed as the service stores them
// ({"stringValue": ...}). The project's documents go with the object.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fault_proxy.h"
#include "support/test_support.h"

namespace tavlo::test {

class FirestoreEmulator {
 public:
  // The proxy listens on `proxyHost`; `rules` false leaves the project open to any request.
  explicit FirestoreEmulator(std::string proxyHost = "127.0.0.1", bool rules = true);
  ~FirestoreEmulator();
  FirestoreEmulator(const FirestoreEmulator&) = delete;
  FirestoreEmulator& operator=(const FirestoreEmulator&) = delete;

  bool Ready() const { return ready_; }
  // The proxy: what the hub is pointed at.
  std::string HostPort() const { return proxy_ ? proxy_->HostPort() : std::string(); }
  // The emulator itself.
  std::string DirectHostPort() const { return emulator_; }
  const std::string& Project() const { return project_; }
  // "http://<proxy>/v1/projects/P/databases/(default)/documents"
  std::string DocumentsBase() const;
  // Sets FIRESTORE_EMULATOR_HOST (the proxy) and TAVLO_FIREBASE_PROJECT_ID until this object goes.
  void ExportEnv();
  // Ready(), then ExportEnv(): ASSERT_TRUE(fs.Use()); a failure says why.
  testing::AssertionResult Use();
  // What went wrong at the start, and the proxy's output.
  std::string Output() const;

  // An ID token the emulator takes as `uid`'s (unsigned, as the Auth emulator's are), for tests
  // that sign a client in without the Auth emulator: Firebase::ApplyForTest(fs.IdToken("u1"), ...).
  std::string IdToken(const std::string& uid) const;

  // The proxy's request log: [{method, path, query, body, auth, at, status}].
  nlohmann::json Requests() const { return proxy_->Requests(); }
  // Stored documents whose path starts with `prefix`: {path: {"fields": {...typed}}}.
  nlohmann::json Documents(const std::string& prefix = "") const;
  // The typed fields of one document, or null when it does not exist.
  nlohmann::json Fields(const std::string& path) const;
  // Replaces (or creates) a document with typed fields.
  void Put(const std::string& path, const nlohmann::json& typedFields);
  void Delete(const std::string& path);
  // Every document gone, and the proxy's log, faults and outage with them (the rules stay).
  void Reset();
  // The project's security rules, replacing those in place; false (and a test failure) when the
  // emulator refuses them.
  bool LoadRules(const std::string& text);

  // The proxy's faults (see FaultProxy).
  void Fault(int status, int count = 1, double delaySeconds = 0, const std::string& match = "") {
    proxy_->Fault(status, count, delaySeconds, match);
  }
  void CannedAnswer(int status, const std::string& body, int count = 1, const std::string& match = "") {
    proxy_->CannedAnswer(status, body, count, match);
  }
  void LoseAnswer(int count = 1, const std::string& match = "") { proxy_->LoseAnswer(count, match); }
  void SetDown(bool down) { proxy_->SetDown(down); }
  void FailShare(double rate, bool writesOnly = true) { proxy_->FailShare(rate, writesOnly); }

 private:
  // An emulator request as its owner (past the rules); the answer, or nullopt with a test failure.
  std::optional<std::pair<long, std::string>> direct(const std::string& method, const std::string& url,
                                                     const std::string& body = "") const;
  std::string directBase() const;

  std::string project_;
  std::string emulator_;
  std::string why_;
  bool ready_ = false;
  std::unique_ptr<FaultProxy> proxy_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace tavlo::test
