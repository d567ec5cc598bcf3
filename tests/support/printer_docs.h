// Printer documents as the phone app writes them into the account, in the typed fields the
// document database stores ({"stringValue": ...}).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tavlo::test {

// A Bambu Lab printer in the farm and monitored, reached over MQTT at `ip` with `code`.
inline nlohmann::json bambuPrinterDoc(const std::string& ip, const std::string& code, const std::string& serial,
                                      const std::string& name) {
  auto str = [](const std::string& s) { return nlohmann::json{{"stringValue", s}}; };
  return {{"isInFarm", {{"booleanValue", true}}},
          {"isMonitored", {{"booleanValue", true}}},
          {"networkType", str("Bambu Lab (MQTT)")},
          {"ipAddress", str(ip)},
          {"accessCode", str(code)},
          {"serialNumber", str(serial)},
          {"customName", str(name)}};
}

}  // namespace tavlo::test
