// One MQTT connection driven on the session thread (base/runtime.h): libmosquitto's client with
// its external loop on Asio waits, so a farm of connections costs no thread each. The session
// connects, keeps the connection (pings, a ping left unanswered ends it), reads and writes when
// the socket is ready, reads what a peer sent before it hung up, says goodbye when stopped, and
// tries again with a back-off when the connection is lost. What the connection carries is the
// owner's business: it hears of it through Handler.
//
// Thread-safety: session thread only, every operation and every Handler call. Run() is the
// coroutine to spawn there; Stop() ends it (promptly, with a short farewell when connected).
// Never calls the handler with a lock of the session held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

// libmosquitto's own names.
struct mosquitto;          // NOLINT(readability-identifier-naming)
struct mosquitto_message;  // NOLINT(readability-identifier-naming)
struct ssl_ctx_st;         // NOLINT(readability-identifier-naming)

namespace tavlo {

// How long a session waits for what; the monitor's options carry the same, tests shorten them.
struct MqttTimings {
  std::chrono::seconds KeepAlive{60};
  std::chrono::milliseconds PingTimeout{10'000};     // an unanswered ping ends the connection
  std::chrono::milliseconds FirstRetry{10'000};      // between attempts until the first success
  std::chrono::milliseconds ReconnectMin{1'000};     // after a lost connection, doubling ...
  std::chrono::milliseconds ReconnectMax{120'000};   // ... up to this
  std::chrono::milliseconds ConnectTimeout{30'000};  // TCP + TLS + MQTT handshake
  std::chrono::milliseconds LoopTick{100};           // the longest wait for the socket while connecting
  std::chrono::milliseconds ConnectedTick{5'000};    // the same once connected: pings go out this late at most
};

struct MqttSessionOptions : MqttTimings {
  std::string Host;
  int Port = 8883;
  std::string ClientID;
  std::string User;
  std::string Password;
  ssl_ctx_st* Tls = nullptr;  // TLS with this context (no certificate checks); null: plain TCP
  size_t MessageLimit = 1 << 20;  // larger messages are dropped unread
};

// How a connection attempt ended, told once per outage (however many attempts fail meanwhile).
struct MqttLoss {
  enum Kind { kRefused, kLost, kUnreachable, kPingUnanswered } What = kUnreachable;
  int Refusal = 0;     // the broker's refusal code (kRefused)
  std::string Reason;  // why the socket went (kLost, kUnreachable)
};

class MqttSession {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // The broker accepted the connection (the first and every later one); subscribe here.
    virtual void OnConnected() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnMessage(std::string_view topic, std::string_view payload, int qos) = 0;
    // A publish went out (QoS 0) or was acknowledged (QoS 1), on connection `conn`.
    virtual void OnPublished(uint64_t conn, int mid) = 0;
    virtual void OnLoss(const MqttLoss& loss) = 0;
  };

  // No client exists (not connected, or stopped).
  static constexpr int kNoClient = -1000;
  struct Published {
    int Rc = kNoClient;  // libmosquitto's result
    int Mid = 0;
    uint64_t Conn = 0;   // the connection it went out on
  };

  MqttSession(boost::asio::io_context::executor_type exec, MqttSessionOptions opt, Handler& handler);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Connects and keeps connecting until Stop.
  boost::asio::awaitable<void> Run();
  // Ends Run: at once, or after a farewell of at most about 80 ms when connected.
  void Stop();

  Published Publish(const std::string& topic, std::string_view payload, int qos);
  int Subscribe(const std::string& topic, int qos);
  // The broker has accepted the current connection.
  bool Up() const { return up_; }
  // The number of the current connection attempt: every connection numbers its messages anew.
  uint64_t Connection() const { return conn_; }
  // Bytes handed to Publish that the socket has not taken yet.
  size_t Unsent() const { return unsent_; }

 private:
  struct Waits;
  enum class Step { kGoOn, kEnd };

  mosquitto* newClient();
  boost::asio::awaitable<void> attempt();
  boost::asio::awaitable<void> drive(std::chrono::steady_clock::time_point deadline);
  Step serve(std::chrono::steady_clock::time_point deadline);
  Step drain();
  int read();
  int write(bool writable);
  int misc();
  bool pingOverdue() const;
  boost::asio::awaitable<void> farewell();
  void reportLoss();
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds d);
  boost::asio::awaitable<void> sleep();
  void armTick(std::chrono::steady_clock::time_point at);
  void armWrite(bool wantWrite);
  bool follow();
  void listenForPings(bool on);
  std::chrono::milliseconds tick() const;
  void kick();

  void onConnect(int rc);
  void onDisconnect();
  void onPublish(int mid);
  void onMessage(const mosquitto_message* msg);
  void onLog(const char* line);

  const boost::asio::io_context::executor_type exec_;
  const MqttSessionOptions opt_;
  Handler& handler_;
  std::shared_ptr<Waits> w_;
  mosquitto* m_ = nullptr;
  bool stopping_ = false;
  bool up_ = false;        // the broker accepted the current connection
  bool wasUp_ = false;     // ... at some point during the current attempt
  bool everUp_ = false;
  bool lossTold_ = false;  // the current outage was told
  int refused_ = 0;
  std::string lostBecause_;
  std::chrono::milliseconds backoff_;
  uint64_t conn_ = 0;
  std::chrono::steady_clock::time_point pingSent_{};  // the unanswered ping, or none (epoch)
  size_t unsent_ = 0;
  struct Pending;
  std::unique_ptr<Pending> pending_;  // QoS 0 publishes not yet written, by message id
};

}  // namespace tavlo
