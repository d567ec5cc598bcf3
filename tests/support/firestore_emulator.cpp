#include "support/firestore_emulator.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/http_client.h"

namespace tavlo::test {
namespace {

bool answers(const std::string& address) {
  HttpRequest req;
  req.URL = "http://" + address + "/";
  req.Timeout = std::chrono::seconds(2);
  auto resp = httpDo(req);
  return resp && resp->Status == 200 && resp->Body.starts_with("Ok");
}

// The emulator of the ctest run, when its file names one that answers.
std::string fromState() {
  const char* path = std::getenv("TAVLO_FIRESTORE_STATE");
  if (!path || !*path) return "";
  auto st = nlohmann::json::parse(readFile(path), nullptr, false);
  if (!st.is_object() || !st.contains("host") || !st.contains("port")) return "";
  std::string address = st.value("host", "") + ":" + std::to_string(st.value("port", 0));
  return answers(address) ? address : "";
}

// The one emulator of this program: the run's, or one started here and ended at exit.
struct Shared {
  std::mutex Mu;
  std::string Address;
  std::string Why;
  std::unique_ptr<ChildProcess> Own;
};

Shared& shared() {
  static Shared s;
  return s;
}

std::string emulatorAddress(std::string& why) {
  Shared& s = shared();
  std::lock_guard lock(s.Mu);
  if (!s.Address.empty()) return s.Address;
  if (!s.Why.empty()) {
    why = s.Why;
    return "";
  }
  if (std::string a = fromState(); !a.empty()) return s.Address = a;
  s.Own = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", sourcePath("tools/firestore_emulator.py"), "serve"});
  const std::string mark = "ready ";
  waitUntil(
      [&] {
        std::string out = s.Own->Output();
        size_t at = out.rfind(mark);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
          s.Address = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
          return true;
        }
        return !s.Own->Running();
      },
      std::chrono::seconds(120));
  if (s.Address.empty()) {
    s.Why = "the Cloud Firestore emulator did not start:\n" + s.Own->Output();
    why = s.Why;
  }
  return s.Address;
}

std::string base64Url(const std::string& in) {
  static constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string escapedPath(const std::string& path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += "/" + urlEscape(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

FirestoreEmulator::FirestoreEmulator(std::string proxyHost, bool rules) {
  static std::atomic<int> made{0};
  project_ = "demo-tavlo-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  emulator_ = emulatorAddress(why_);
  if (emulator_.empty()) return;
  proxy_ = std::make_unique<FaultProxy>(std::move(proxyHost), emulator_);
  if (!proxy_->Ready()) {
    why_ = "the fault proxy did not start:\n" + proxy_->Output();
    return;
  }
  ready_ = !rules || LoadRules(readFile(sourcePath("firestore.rules")));
}

FirestoreEmulator::~FirestoreEmulator() {
  env_.clear();
  proxy_.reset();
  // The shared emulator keeps what it is given for as long as it runs.
  if (!emulator_.empty()) {
    HttpRequest req;
    req.Method = "DELETE";
    req.URL = "http://" + emulator_ + "/emulator/v1/projects/" + project_ + "/databases/(default)/documents";
    (void)httpDo(req);
  }
}

std::string FirestoreEmulator::DocumentsBase() const {
  return "http://" + HostPort() + "/v1/projects/" + project_ + "/databases/(default)/documents";
}

std::string FirestoreEmulator::directBase() const {
  return "http://" + emulator_ + "/v1/projects/" + project_ + "/databases/(default)/documents";
}

void FirestoreEmulator::ExportEnv() {
  env_.push_back(std::make_unique<ScopedEnv>("FIRESTORE_EMULATOR_HOST", HostPort()));
  env_.push_back(std::make_unique<ScopedEnv>("TAVLO_FIREBASE_PROJECT_ID", project_));
}

testing::AssertionResult FirestoreEmulator::Use() {
  if (!ready_) return testing::AssertionFailure() << Output();
  ExportEnv();
  return testing::AssertionSuccess();
}

std::string FirestoreEmulator::Output() const { return why_ + (proxy_ ? proxy_->Output() : std::string()); }

std::string FirestoreEmulator::IdToken(const std::string& uid) const {
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json claims = {{"iss", "https://securetoken.google.com/" + project_},
                           {"aud", project_},
                           {"sub", uid},
                           {"user_id", uid},
                           {"iat", nowSec},
                           {"exp", nowSec + 3600},
                           {"auth_time", nowSec},
                           {"firebase", {{"sign_in_provider", "custom"}}}};
  return base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(claims.dump()) + ".";
}

std::optional<std::pair<long, std::string>> FirestoreEmulator::direct(const std::string& method, const std::string& url,
                                                                      const std::string& body) const {
  HttpRequest req;
  req.Method = method;
  req.URL = url;
  req.Body = body;
  req.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer owner"}};
  req.MaxBody = 256 << 20;
  req.Timeout = std::chrono::seconds(60);
  auto resp = httpDo(req);
  if (!resp) {
    ADD_FAILURE() << "the Cloud Firestore emulator is unreachable: " << resp.error().Message;
    return std::nullopt;
  }
  return std::make_pair(resp->Status, std::move(resp->Body));
}

nlohmann::json FirestoreEmulator::Documents(const std::string& prefix) const {
  nlohmann::json out = nlohmann::json::object();
  // Everything below the deepest document the prefix lies under (its last segment may be cut
  // short), in one query of every collection there.
  std::vector<std::string> whole;
  for (size_t start = 0, slash; (slash = prefix.find('/', start)) != std::string::npos; start = slash + 1) {
    whole.push_back(prefix.substr(start, slash - start));
  }
  whole.resize(whole.size() / 2 * 2);
  std::string parent;
  for (const auto& s : whole) parent += (parent.empty() ? "" : "/") + s;
  std::string url = directBase() + (parent.empty() ? "" : escapedPath(parent)) + ":runQuery";
  auto resp = direct("POST", url, R"({"structuredQuery":{"from":[{"allDescendants":true}]}})");
  if (!resp) return out;
  auto answer = nlohmann::json::parse(resp->second, nullptr, false);
  if (resp->first != 200 || !answer.is_array()) {
    ADD_FAILURE() << "reading the documents failed: " << resp->first << " " << resp->second.substr(0, 500);
    return out;
  }
  const std::string names = "projects/" + project_ + "/databases/(default)/documents/";
  for (const auto& entry : answer) {
    if (!entry.is_object() || !entry.contains("document")) continue;
    std::string rel = entry["document"].value("name", "").substr(names.size());
    if (!rel.starts_with(prefix)) continue;
    out[rel] = {{"fields", entry["document"].value("fields", nlohmann::json::object())}};
  }
  return out;
}

nlohmann::json FirestoreEmulator::Fields(const std::string& path) const {
  auto resp = direct("GET", directBase() + escapedPath(path));
  if (!resp || resp->first == 404) return nullptr;
  auto doc = nlohmann::json::parse(resp->second, nullptr, false);
  if (resp->first != 200 || !doc.is_object()) {
    ADD_FAILURE() << "reading " << path << " failed: " << resp->first << " " << resp->second.substr(0, 500);
    return nullptr;
  }
  return doc.value("fields", nlohmann::json::object());
}

void FirestoreEmulator::Put(const std::string& path, const nlohmann::json& typedFields) {
  auto resp = direct("PATCH", directBase() + escapedPath(path), nlohmann::json{{"fields", typedFields}}.dump());
  if (resp && resp->first != 200) ADD_FAILURE() << "writing " << path << " failed: " << resp->first << " " << resp->second;
}

void FirestoreEmulator::Delete(const std::string& path) {
  auto resp = direct("DELETE", directBase() + escapedPath(path));
  if (resp && resp->first != 200) ADD_FAILURE() << "deleting " << path << " failed: " << resp->first << " " << resp->second;
}

void FirestoreEmulator::Reset() {
  auto resp = direct("DELETE", "http://" + emulator_ + "/emulator/v1/projects/" + project_ + "/databases/(default)/documents");
  if (resp && resp->first != 200) ADD_FAILURE() << "clearing the project failed: " << resp->first << " " << resp->second;
  proxy_->Reset();
}

bool FirestoreEmulator::LoadRules(const std::string& text) {
  nlohmann::json body = {{"rules", {{"files", {{{"name", "firestore.rules"}, {"content", text}}}}}}};
  auto resp = direct("PUT", "http://" + emulator_ + "/emulator/v1/projects/" + project_ + ":securityRules", body.dump());
  if (!resp) return false;
  if (resp->first != 200) {
    why_ = "the security rules were refused: " + std::to_string(resp->first) + " " + resp->second;
    ADD_FAILURE() << why_;
    return false;
  }
  return true;
}

}  // namespace tavlo::test
