#include "devices/bambu/broker_process.h"

namespace tavlo {

// Debian builds the mosquitto broker for Linux only, and the Windows edition is built from
// Debian's packages: it has no broker to run, so it does not share its connections.
struct BrokerProcess::Impl {};

std::string BrokerProcess::Unavailable() {
  return "paylaşılan bağlantı bu sürümde yok (Windows sürümü bir MQTT sunucusu içermiyor)";
}

Result<std::unique_ptr<BrokerProcess>> BrokerProcess::Start(const std::vector<std::string>&, const std::string&) {
  return fail(Unavailable());
}

BrokerProcess::~BrokerProcess() = default;
bool BrokerProcess::Alive() { return false; }
bool BrokerProcess::Write(std::string_view) { return false; }
void BrokerProcess::Stop(std::chrono::milliseconds) {}
std::string BrokerProcess::BesideProgram(const std::string&) { return ""; }
std::string BrokerProcess::UserName() { return ""; }

}  // namespace tavlo
