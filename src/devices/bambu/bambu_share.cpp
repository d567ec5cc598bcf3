#include "devices/bambu/bambu_share.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/session_wake.h"
#include "devices/bambu/broker_process.h"

namespace tavlo {
namespace {

constexpr const char* kPluginFile = "varnitel-tavlo-share.so";
constexpr const char* kHubUser = "tavlo-hub";
constexpr size_t kRequestLimit = 64 * 1024;  // a request larger than this is no printer command
constexpr size_t kReportLimit = (1 << 20) + 4096;  // the monitors' report limit, with the packet's own bytes
// Lines the plugin takes: a serial or code with a blank or a control character in it would
// break its line (and is no printer's).
bool plainField(const std::string& s) {
  if (s.empty() || s.size() >= 128) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// A loopback port nobody listens on now, for the link's own listener.
int freeLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) return 0;
  return a.local_endpoint(ec).port();
}

std::string pemOf(EVP_PKEY* key, X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  bool ok = key ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                : PEM_write_bio_X509(bio, cert) == 1;
  std::string out;
  if (ok) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, size_t(n));
  }
  BIO_free(bio);
  return out;
}

// The certificate tools see, made once and kept: a self-signed one, as the printers have.
bool ensureCertificate(const std::string& certPath, const std::string& keyPath) {
  if (readFileBounded(certPath, 64 * 1024) && readFileBounded(keyPath, 64 * 1024)) {
    if (std::FILE* f = std::fopen(certPath.c_str(), "r")) {
      X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      bool fresh = c && X509_cmp_current_time(X509_get0_notAfter(c)) > 0;
      X509_free(c);
      if (fresh) return true;
    }
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), long(3650) * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Varnitel Hub"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    ok = ok && X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  std::string keyPem = ok ? pemOf(key, nullptr) : "", certPem = ok ? pemOf(nullptr, cert) : "";
  X509_free(cert);
  EVP_PKEY_free(key);
  return !keyPem.empty() && !certPem.empty() && writeFileAtomic(keyPath, keyPem, true) &&
         writeFileAtomic(certPath, certPem, true);
}

std::string listenHost(const std::string& host) {
  if (host == "localhost") return "127.0.0.1";
  return host;
}

}  // namespace

BambuShare::BambuShare(BambuShareOptions opt)
    : opt_(std::move(opt)), restartWait_(opt_.RestartMin), exec_(Runtime::Instance().SessionIo().get_executor()) {
  keeper_.Start([this]() -> asio::awaitable<void> { co_await keep(); });
}

BambuShare::~BambuShare() { Stop(); }

void BambuShare::Stop() {
  if (stopped_.exchange(true)) return;
  keeper_.Stop();
  keeper_.Join();
  stopLink();
  stopBroker();
}

void BambuShare::SetShared(std::set<std::string> serials) {
  {
    MutexLock lk(mu_);
    shared_ = std::move(serials);
  }
  keeper_.Wake();
}

std::shared_ptr<BambuShare::Port> BambuShare::Attach(const std::string& serial, const std::string& accessCode,
                                                      std::function<void(std::string_view, int)> request) {
  auto port = std::make_shared<Port>();
  port->serial_ = serial;
  port->code_ = accessCode;
  port->request_ = std::move(request);
  {
    MutexLock lk(mu_);
    ports_[serial] = port;
  }
  keeper_.Wake();
  return port;
}

void BambuShare::Detach(const std::shared_ptr<Port>& port) {
  if (!port) return;
  port->shared_ = false;
  {
    MutexLock lk(mu_);
    auto it = ports_.find(port->serial_);
    if (it != ports_.end() && it->second == port) ports_.erase(it);
  }
  keeper_.Wake();
}

Record BambuShare::Status() {
  MutexLock lk(mu_);
  Record r{{"running", running_}, {"address", listenHost(opt_.Host) + ":" + std::to_string(opt_.Port)}};
  if (!problem_.empty()) r["problem"] = problem_;
  return r;
}

// ---- The keeper ---------------------------------------------------------------------------

// Idle while nothing is shared: only a change wakes it. While the broker runs (or is to be
// started again) it looks every Check.
asio::awaitable<void> BambuShare::keep() {
  for (;;) {
    const bool watch = co_await blocking([this] {
      look();
      return broker_ != nullptr || restartAt_ != std::chrono::steady_clock::time_point{};
    });
    bool going;
    if (watch) {
      going = co_await keeper_.WaitWakeUntil(std::chrono::steady_clock::now() + opt_.Check);
    } else {
      going = co_await keeper_.WaitWake();
    }
    if (!going) co_return;
  }
}

// What the broker should know: the attached printers that are to be shared.
struct BambuShare::Wanted {
  std::map<std::string, std::string> Codes;  // serial -> access code
};

void BambuShare::look() {
  Wanted want;
  {
    MutexLock lk(mu_);
    for (const auto& [serial, port] : ports_) {
      if (shared_.contains(serial) && plainField(serial) && plainField(port->code_)) want.Codes[serial] = port->code_;
    }
  }
  if (want.Codes.empty()) {
    restartAt_ = {};
    if (broker_) {
      stopLink();
      stopBroker();
      logf("Paylaşılan bağlantı kapatıldı");
    }
    MutexLock lk(mu_);
    running_ = false;
    told_.clear();
    for (auto& [serial, port] : ports_) port->shared_ = false;
    return;
  }
  if (broker_ && !broker_->Alive()) {
    logf("Paylaşılan bağlantının sunucusu durdu; yeniden başlatılacak");
    stopLink();
    broker_.reset();
    restartAt_ = std::chrono::steady_clock::now() + restartWait_;
    restartWait_ = std::min(restartWait_ * 2, opt_.RestartMax);
    MutexLock lk(mu_);
    running_ = false;
    told_.clear();
  }
  if (!broker_) {
    if (std::chrono::steady_clock::now() < restartAt_) return;
    if (!startBroker()) {
      restartAt_ = std::chrono::steady_clock::now() + restartWait_;
      restartWait_ = std::min(restartWait_ * 2, opt_.RestartMax);
      return;
    }
    restartAt_ = {};
    startLink();
  }
  // What changed goes to the plugin: new printers and new codes, printers no longer shared.
  std::string lines;
  std::map<std::string, std::string> told;
  {
    MutexLock lk(mu_);
    told = told_;
  }
  for (const auto& [serial, code] : want.Codes) {
    auto it = told.find(serial);
    if (it == told.end() || it->second != code) lines += "printer " + serial + " " + code + "\n";
  }
  for (const auto& [serial, code] : told) {
    if (!want.Codes.contains(serial)) lines += "drop " + serial + "\n";
  }
  if (!lines.empty() && !broker_->Write(lines)) return;  // it went: the next look starts it again
  MutexLock lk(mu_);
  told_ = want.Codes;
  running_ = true;
  problem_.clear();
  for (auto& [serial, port] : ports_) port->shared_ = want.Codes.contains(serial);
}

bool BambuShare::startBroker() {
  auto problem = [this](const std::string& text) {
    bool again;
    {
      MutexLock lk(mu_);
      again = problem_ == text;
      problem_ = text;
    }
    if (!again) logf("Paylaşılan bağlantı başlatılamadı: %s", text.c_str());
    return false;
  };
  if (std::string why = BrokerProcess::Unavailable(); !why.empty()) return problem(why);
  makeOwnerOnlyFolders(opt_.Folder);
  const std::string cert = opt_.Folder + "/cert.pem", key = opt_.Folder + "/key.pem";
  if (!ensureCertificate(cert, key)) return problem("sertifika yazılamadı (" + opt_.Folder + ")");
  const std::string plugin = pluginPath();
  if (plugin.empty()) return problem(std::string(kPluginFile) + " bulunamadı");
  linkPort_ = freeLoopbackPort();
  if (linkPort_ == 0) return problem("yerel bağlantı noktası yok");
  secret_ = randomHex(24);
  const std::string host = listenHost(opt_.Host);
  std::string conf =
      "per_listener_settings false\n"
      "allow_anonymous false\n"
      "persistence false\n"
      "connection_messages false\n"
      // Errors only (why it did not start): what tools do is not written down, so a tool that
      // retries for months fills no file.
      "log_dest stderr\n"
      "log_type error\n"
      "set_tcp_nodelay true\n"
      "max_inflight_messages 20\n"
      "max_queued_messages " + std::to_string(opt_.QueuedMessages) + "\n"
      "max_queued_bytes " + std::to_string(opt_.QueuedBytes) + "\n"
      "message_size_limit " + std::to_string(kReportLimit) + "\n"
      "plugin " + plugin + "\n";
  if (std::string user = BrokerProcess::UserName(); !user.empty()) conf += "user " + user + "\n";
  conf += "listener " + std::to_string(opt_.Port) + " " + host + "\n"
          "max_connections " + std::to_string(opt_.MaxClients) + "\n"
          "certfile " + cert + "\n"
          "keyfile " + key + "\n"
          "listener " + std::to_string(linkPort_) + " 127.0.0.1\n"
          "max_connections 4\n";
  const std::string confPath = opt_.Folder + "/mosquitto.conf";
  if (!writeFileAtomic(confPath, conf, false)) return problem("ayarlar yazılamadı (" + confPath + ")");
  auto started = BrokerProcess::Start({opt_.Broker, "-c", confPath}, opt_.Folder + "/broker.log");
  if (!started) return problem(started.error().Message);
  broker_ = std::move(*started);
  if (!broker_->Write("limit " + std::to_string(opt_.ClientsPerPrinter) + "\nhub " + secret_ + "\n")) {
    broker_.reset();
    return problem("sunucu başlar başlamaz durdu");
  }
  // The listeners are up within a moment; a broker that cannot take its address ends at once.
  for (int i = 0; i < 20 && broker_->Alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!broker_->Alive()) {
    std::string why;
    if (auto log = readFileBounded(opt_.Folder + "/broker.log", 16 * 1024)) {
      why = *log;
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      if (auto nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
    }
    broker_.reset();
    return problem("sunucu durdu" + (why.empty() ? std::string() : ": " + why));
  }
  restartWait_ = opt_.RestartMin;
  logf("Paylaşılan bağlantı açıldı: %s:%d", host.c_str(), opt_.Port);
  return true;
}

void BambuShare::stopBroker() {
  if (!broker_) return;
  broker_->Stop();
  broker_.reset();
}

std::string BambuShare::pluginPath() const {
  return opt_.Plugin.empty() ? BrokerProcess::BesideProgram(kPluginFile) : opt_.Plugin;
}

// ---- The link ---------------------------------------------------------------------------

void BambuShare::startLink() {
  MqttSessionOptions so;
  so.Host = "127.0.0.1";
  so.Port = linkPort_;
  so.ClientID = "tavlo-hub-" + randomHex(4);
  so.User = kHubUser;
  so.Password = secret_;
  so.FirstRetry = std::chrono::milliseconds(200);
  so.ReconnectMin = std::chrono::milliseconds(200);
  so.ReconnectMax = std::chrono::milliseconds(2000);
  so.ConnectTimeout = std::chrono::milliseconds(5000);
  so.MessageLimit = kRequestLimit;
  auto session = std::make_unique<MqttSession>(exec_, std::move(so), static_cast<MqttSession::Handler&>(*this));
  {
    MutexLock lk(linkMu_);
    linkRunning_ = true;
    linkPosted_++;
  }
  postToSessionThread(exec_, [this, s = std::move(session)]() mutable {
    link_ = std::move(s);
    asio::co_spawn(exec_, link_->Run(), [this](const std::exception_ptr&) {
      // The session has ended: it goes here, on its own thread.
      link_.reset();
      linkUp_ = false;
      MutexLock lk(linkMu_);
      linkRunning_ = false;
      linkCv_.SignalAll();
    });
    MutexLock lk(linkMu_);
    linkPosted_--;
    linkCv_.SignalAll();
  });
}

void BambuShare::stopLink() {
  {
    MutexLock lk(linkMu_);
    if (!linkRunning_) return;
    linkPosted_++;
  }
  postToSessionThread(exec_, [this] {
    if (link_) link_->Stop();
    MutexLock lk(linkMu_);
    linkPosted_--;
    linkCv_.SignalAll();
  });
  MutexLock lk(linkMu_);
  linkCv_.Wait(linkMu_, [this]() REQUIRES(linkMu_) { return !linkRunning_ && linkPosted_ == 0; });
}

void BambuShare::Report(Port& port, std::string_view payload) {
  if (!port.Shared() || !link_ || !link_->Up()) return;
  if (link_->Unsent() > opt_.LinkBacklog) {
    // The broker does not take what it is given: reports are dropped, never piled up.
    dropped_++;
    return;
  }
  if (link_->Publish("device/" + port.serial_ + "/report", payload, 0).Rc == 0) sent_++;
}

void BambuShare::OnConnected() {
  linkUp_ = true;
  link_->Subscribe("device/+/request", 1);
}

void BambuShare::OnDisconnected() { linkUp_ = false; }

void BambuShare::OnMessage(std::string_view topic, std::string_view payload, int qos) {
  constexpr std::string_view kHead = "device/", kTail = "/request";
  if (!topic.starts_with(kHead) || !topic.ends_with(kTail) || topic.size() <= kHead.size() + kTail.size()) return;
  const std::string serial(topic.substr(kHead.size(), topic.size() - kHead.size() - kTail.size()));
  std::shared_ptr<Port> port;
  {
    MutexLock lk(mu_);
    auto it = ports_.find(serial);
    if (it != ports_.end()) port = it->second;
  }
  if (!port || !port->Shared() || !port->request_) return;
  // A tool that floods its printer with requests is held to a steady pace.
  const auto now = std::chrono::steady_clock::now();
  const double rate = opt_.RequestsPerSecond;
  if (port->filled_ == std::chrono::steady_clock::time_point{}) port->tokens_ = 2 * rate;
  port->tokens_ = std::min(2 * rate, port->tokens_ + std::chrono::duration<double>(now - port->filled_).count() * rate);
  port->filled_ = now;
  if (port->tokens_ < 1) return;
  port->tokens_ -= 1;
  port->request_(payload, qos);
}

void BambuShare::OnPublished(uint64_t, int) {}

void BambuShare::OnLoss(const MqttLoss& loss) {
  if (stopped_) return;
  logf("Paylaşılan bağlantının iç bağlantısı kesildi (%s)",
       loss.What == MqttLoss::kRefused ? "reddedildi" : loss.Reason.empty() ? "zaman aşımı" : loss.Reason.c_str());
}

}  // namespace tavlo
