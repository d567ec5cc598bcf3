#include "support/firebase_emulator.h"

#include "base/http_client.h"

namespace tavlo::test {
namespace {

std::string base64Url(const std::string& in) {
  static constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

}  // namespace

AuthEmulator::AuthEmulator(int port, std::string project, std::string host)
    : project_(std::move(project)), host_(std::move(host)), port_(port) {
  // A free port can be taken by another test program before the emulator binds it, so a start
  // that fails is tried again with new ports.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    if (port == 0) port_ = freePort(host_);
    proc_.reset();
    dir_ = std::make_unique<TempDir>();
    // Own hub and logging ports, and a TMPDIR of its own for the hub's locator file, so several
    // emulators can run at once.
    nlohmann::json cfg = {{"emulators",
                           {{"auth", {{"host", host_}, {"port", port_}}},
                            {"ui", {{"enabled", false}}},
                            {"hub", {{"host", host_}, {"port", freePort(host_)}}},
                            {"logging", {{"host", host_}, {"port", freePort(host_)}}}}}};
    writeFile(*dir_ / "firebase.json", cfg.dump(2));
    // The shell ends the emulator's process group when the test process goes away without
    // stopping it (a crash, an abort), so no emulator outlives its test. A test killed outright
    // takes the shell with it at once (ChildProcess's death signal), before its loop can act:
    // then the emulator's own death signal ends it.
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "p=$PPID; setpriv --pdeathsig KILL \"$@\" & c=$!; "
                                 "trap 'kill -TERM $c 2>/dev/null; wait $c; exit 0' TERM; "
                                 "while kill -0 \"$p\" 2>/dev/null && kill -0 \"$c\" 2>/dev/null; do sleep 1; done; "
                                 "kill -TERM $c 2>/dev/null; sleep 5; kill -KILL -$$",
                                 "sh", sourcePath("tests/node_modules/.bin/firebase"), "emulators:start", "--only", "auth",
                                 "--project", project_, "--config", *dir_ / "firebase.json"},
        std::map<std::string, std::string>{{"TMPDIR", dir_->Path()}}, dir_->Path());
    // Ready when the emulator itself answers on its port (not just anything listening there).
    auto answers = [&] {
      HttpRequest req;
      req.URL = "http://" + HostPort() + "/emulator/v1/projects/" + project_ + "/config";
      req.Timeout = std::chrono::seconds(2);
      auto resp = httpDo(req);
      return resp && resp->Status == 200 && nlohmann::json::parse(resp->Body, nullptr, false).contains("signIn");
    };
    bool failed = false;
    waitUntil(
        [&] {
          if (!proc_->Running() || proc_->Output().find("Error:") != std::string::npos) return failed = true;
          if (!waitForPort(host_, port_, std::chrono::milliseconds(0))) return false;
          return ready_ = answers();
        },
        std::chrono::seconds(240));
    (void)failed;
  }
}

AuthEmulator::~AuthEmulator() {
  env_.clear();
  proc_.reset();
  dir_.reset();
}

std::string AuthEmulator::Output() const { return proc_ ? proc_->Output() : std::string(); }

void AuthEmulator::ExportEnv() {
  env_.push_back(std::make_unique<ScopedEnv>("FIREBASE_AUTH_EMULATOR_HOST", HostPort()));
  env_.push_back(std::make_unique<ScopedEnv>("TAVLO_FIREBASE_API_KEY", kApiKey));
  env_.push_back(std::make_unique<ScopedEnv>("TAVLO_FIREBASE_PROJECT_ID", project_));
}

testing::AssertionResult AuthEmulator::Use() {
  if (!ready_) return testing::AssertionFailure() << "the Auth emulator did not start:\n" << Output();
  ExportEnv();
  return testing::AssertionSuccess();
}

std::pair<long, nlohmann::json> AuthEmulator::IdentityCall(const std::string& path, const nlohmann::json& body, bool owner) {
  HttpRequest req;
  req.Method = "POST";
  req.URL = "http://" + HostPort() + "/identitytoolkit.googleapis.com/v1" + path + "?key=" + kApiKey;
  req.Headers = {{"Content-Type", "application/json"}};
  if (owner) req.Headers.emplace_back("Authorization", "Bearer owner");
  req.Body = body.dump();
  auto resp = httpDo(req);
  if (!resp) return {0, nullptr};
  return {resp->Status, nlohmann::json::parse(resp->Body, nullptr, false)};
}

std::string AuthEmulator::CreateUser(const std::string& email, const std::string& password) {
  auto [status, j] = IdentityCall("/accounts:signUp", {{"email", email}, {"password", password}, {"returnSecureToken", true}});
  if (status != 200 || !j.is_object()) return {};
  return j.value("localId", "");
}

bool AuthEmulator::DisableUser(const std::string& uid) {
  return IdentityCall("/accounts:update", {{"localId", uid}, {"disableUser", true}}, true).first == 200;
}

bool AuthEmulator::DeleteUser(const std::string& uid) {
  return IdentityCall("/accounts:delete", {{"localId", uid}}, true).first == 200;
}

void AuthEmulator::DeleteAllUsers() {
  HttpRequest req;
  req.Method = "DELETE";
  req.URL = "http://" + HostPort() + "/emulator/v1/projects/" + project_ + "/accounts";
  (void)httpDo(req);
}

bool AuthEmulator::SetEmailPrivacy(bool on) {
  HttpRequest req;
  req.Method = "PATCH";
  req.URL = "http://" + HostPort() + "/emulator/v1/projects/" + project_ + "/config";
  req.Headers = {{"Content-Type", "application/json"}};
  req.Body = nlohmann::json{{"emailPrivacyConfig", {{"enableImprovedEmailPrivacy", on}}}}.dump();
  auto resp = httpDo(req);
  return resp && resp->Status == 200;
}

std::string AuthEmulator::UnsignedCustomToken(const std::string& uid) {
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
  nlohmann::json payload = {
      {"aud", "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit"},
      {"iat", nowSec},
      {"exp", nowSec + 3600},
      {"iss", "test@example.com"},
      {"sub", "test@example.com"},
      {"uid", uid}};
  return base64Url(header.dump()) + "." + base64Url(payload.dump()) + ".";
}

}  // namespace tavlo::test
