/*
 * Turns raw printer documents into the list of printers to monitor. buildPrinterList drops
 * unwatched documents, keeps the best document for each identity, follows printer to spool to
 * filament type for density and diameter, and sorts the result by name. Its lookup maps hold
 * pointers into the caller's vectors, which must stay unchanged while it runs.
 */
#include "app/printers.h"

#include "base/casefold.h"
#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tavlo {
namespace {

constexpr const char* kNetBambu = "Bambu Lab (MQTT)";
constexpr const char* kNetCreality = "Creality (K1, K1 Max, Ender-3 V3)";

bool watched(const Record& p) {
  if (!getBool(p, "isInFarm") || !getBool(p, "isMonitored")) return false;
  std::string net = getString(p, "networkType");
  return net == kNetBambu || net == kNetCreality;
}

// Ranks duplicates with weights 4, 2 and 1, so one field outweighs all those below it: an address
// without an access code scores 4+2=6 and beats a code without an address, 4+1=5.
int score(const Record& p) {
  return (getBool(p, "isMonitored") ? 4 : 0) + (!getString(p, "ipAddress").empty() ? 2 : 0) +
         (!getString(p, "accessCode").empty() ? 1 : 0);
}

}  // namespace

// The first non-empty field decides, in the order serial number, device ID, address. The prefix
// keeps equal text from different fields apart, and trimming and lower-casing make the serials "
// 01AB" and "01ab" one printer.
std::string identity(const Record& p) {
  if (std::string sn = toLower(trim(getString(p, "serialNumber"))); !sn.empty()) return "sn:" + sn;
  if (std::string did = toLower(trim(getString(p, "deviceId"))); !did.empty()) return "did:" + did;
  if (std::string ip(trim(getString(p, "ipAddress"))); !ip.empty()) return "ip:" + ip + ":" + getString(p, "networkType");
  return "id:" + getString(p, "id") + getString(p, "_id");
}

std::vector<PrinterInfo> buildPrinterList(const std::vector<Record>& printers, const std::vector<Record>& filamentTypes,
                                          const std::vector<Record>& spools) {
  std::map<std::string, const Record*> typeByID, spoolByID;
  for (const auto& t : filamentTypes) typeByID[getString(t, "id")] = &t;
  for (const auto& s : spools) spoolByID[getString(s, "id")] = &s;

  // Held documents in first-seen order of their identity.
  std::vector<std::string> order;
  std::map<std::string, const Record*> held;
  for (const auto& p : printers) {
    if (!watched(p)) continue;
    std::string id = identity(p);
    auto it = held.find(id);
    if (it == held.end()) {
      held.emplace(id, &p);
      order.push_back(id);
      continue;
    }
    int a = score(p), b = score(*it->second);
    // Equal scores go to the smaller id, so with differing ids the winner does not depend on
    // document order.
    if (a > b || (a == b && getString(p, "id") < getString(*it->second, "id"))) it->second = &p;
  }

  std::vector<PrinterInfo> out;
  for (const auto& key : order) {
    const Record& p = *held[key];
    PrinterInfo info;
    info.IP = trim(getString(p, "ipAddress"));
    if (info.IP.empty()) continue;
    info.Kind = getString(p, "networkType") == kNetBambu ? "bambu" : "creality";
    info.AccessCode = trim(getString(p, "accessCode"));
    info.Serial = trim(getString(p, "serialNumber"));
    // A Bambu printer needs both access code and serial number to be listed; a Creality printer
    // needs only its address.
    if (info.Kind == "bambu" && (info.AccessCode.empty() || info.Serial.empty())) continue;
    if (std::string spoolID = getString(p, "loadedSpoolId"); !spoolID.empty()) {
      if (auto s = spoolByID.find(spoolID); s != spoolByID.end()) {
        if (auto t = typeByID.find(getString(*s->second, "filamentTypeId")); t != typeByID.end()) {
          auto [density, dok] = num(member(*t->second, "density") ? *member(*t->second, "density") : Record());
          auto [diameter, mok] = num(member(*t->second, "diameter") ? *member(*t->second, "diameter") : Record());
          // A value that num() rejects, or that is zero, negative or not finite, leaves the
          // PrinterInfo default in place.
          if (dok && density > 0 && std::isfinite(density)) info.Density = density;
          if (mok && diameter > 0 && std::isfinite(diameter)) info.Diameter = diameter;
        }
      }
    }
    info.Name = trim(getString(p, "customName"));
    if (info.Name.empty()) info.Name = trim(getString(p, "brand") + " " + getString(p, "model"));
    info.ID = getString(p, "id");
    if (info.ID.empty()) info.ID = getString(p, "_id");
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PrinterInfo& a, const PrinterInfo& b) { return toLower(a.Name) < toLower(b.Name); });
  return out;
}

}  // namespace tavlo
