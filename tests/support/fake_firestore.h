// The fake document database (tools/fake_firestore.py) as a test peer. Three lines give a test an
// account's document store:
//
//   tavlo::test::FakeFirestore fs;   // starts it on a free loopback port, project "demo-tavlo"
//   ASSERT_TRUE(fs.Use());           // FIRESTORE_EMULATOR_HOST + TAVLO_FIREBASE_PROJECT_ID, for fs's life
//   tavlo::Firebase fb;              // (signed in through AuthEmulator) now reads and writes fs
//
// Documents are inspected and seeded in the service's typed form ({"stringValue": ...}); faults
// are injected per request. Stopped (and its documents gone) when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavlo::test {

class FakeFirestore {
 public:
  explicit FakeFirestore(std::string project = "demo-tavlo", std::string host = "127.0.0.1");
  ~FakeFirestore();
  FakeFirestore(const FakeFirestore&) = delete;
  FakeFirestore& operator=(const FakeFirestore&) = delete;

  bool Ready() const { return ready_; }
  std::string HostPort() const { return host_ + ":" + std::to_string(port_); }
  const std::string& Project() const { return project_; }
  // "http://host:port/v1/projects/P/databases/(default)/documents"
  std::string DocumentsBase() const;
  // Sets FIRESTORE_EMULATOR_HOST and TAVLO_FIREBASE_PROJECT_ID until this object goes.
  void ExportEnv();
  // Ready(), then ExportEnv(): ASSERT_TRUE(fs.Use()); a failure carries the fake's output.
  testing::AssertionResult Use();
  std::string Output() const;

  // Every request so far: [{method, path, query, body, auth}].
  nlohmann::json Requests() const;
  // Stored documents whose path starts with `prefix`: {path: {"fields": {...typed}}}.
  nlohmann::json Documents(const std::string& prefix = "") const;
  // The typed fields of one document, or null when it does not exist.
  nlohmann::json Fields(const std::string& path) const;
  // Replaces (or creates) a document with typed fields.
  void Put(const std::string& path, const nlohmann::json& typedFields);
  void Reset();
  // The next `count` requests whose path contains `match` wait `delaySeconds`, then answer
  // `status` with an error body (status 0: answer normally after the wait).
  void Fault(int status, int count = 1, double delaySeconds = 0, const std::string& match = "");
  // The next `count` requests whose path contains `match` get exactly this answer.
  void CannedAnswer(int status, const std::string& body, int count = 1, const std::string& match = "");

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = "") const;

  std::string project_;
  std::string host_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> proc_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace tavlo::test
