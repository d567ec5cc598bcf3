// The Firebase Auth emulator (npm firebase-tools in tests/node_modules) as a test peer:
//
//   tavlo::test::AuthEmulator auth;                     // starts it on a free port, waits until ready
//   ASSERT_TRUE(auth.Use());                            // FIREBASE_AUTH_EMULATOR_HOST, key, project
//   std::string uid = auth.CreateUser("a@example.com", "secret123");
//
// Start-up takes tens of seconds on a busy machine (the emulator compiles its API description),
// so put the cases that need it into few TESTs. Each instance gets its own ports, config and
// temporary folder, so test programs can run side by side. Stopped when the object goes.
#pragma once

#include <memory>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavlo::test {

class AuthEmulator {
 public:
  // port 0: a free one.
  explicit AuthEmulator(int port = 0, std::string project = "demo-tavlo", std::string host = "127.0.0.1");
  ~AuthEmulator();
  AuthEmulator(const AuthEmulator&) = delete;
  AuthEmulator& operator=(const AuthEmulator&) = delete;

  bool Ready() const { return ready_; }
  std::string Output() const;  // the emulator's own output, for failure messages
  std::string HostPort() const { return host_ + ":" + std::to_string(port_); }
  const std::string& Project() const { return project_; }
  static constexpr const char* kApiKey = "fake-api-key";

  // FIREBASE_AUTH_EMULATOR_HOST, TAVLO_FIREBASE_API_KEY and TAVLO_FIREBASE_PROJECT_ID until this
  // object goes.
  void ExportEnv();
  // Ready(), then ExportEnv(): ASSERT_TRUE(auth.Use()); a failure carries the emulator's output.
  testing::AssertionResult Use();

  // An e-mail account made through the emulator's own sign-up call; returns its user id, "" on failure.
  std::string CreateUser(const std::string& email, const std::string& password);
  // Emulator-only administration (the "owner" credential).
  bool DisableUser(const std::string& uid);
  bool DeleteUser(const std::string& uid);
  void DeleteAllUsers();
  // On: wrong e-mail and wrong password both answer INVALID_LOGIN_CREDENTIALS, as projects with
  // e-mail enumeration protection do.
  bool SetEmailPrivacy(bool on);

  // A custom token the emulator accepts (it does not check signatures): an unsigned JWT for `uid`.
  static std::string UnsignedCustomToken(const std::string& uid);

  // POSTs JSON to "identitytoolkit.googleapis.com/v1" + path; returns {status, body as JSON}.
  std::pair<long, nlohmann::json> IdentityCall(const std::string& path, const nlohmann::json& body, bool owner = false);

 private:
  std::string project_;
  std::string host_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace tavlo::test
