// The account's document tree under "users/<uid>": the paths the hub reads and writes and the
// documents it writes, so every field name is spelled once. Documents built here go straight to
// Firebase::CreateDocument / SetDocument; their points in time are timeValue()s.
//
// Path builders take ids from outside (printer ids, document ids): an id that is empty, "." or
// "..", or that contains "/", cannot name a document, so the builder returns "" and the document
// client refuses it without a request. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/record.h"

namespace tavlo::docs {

// Collections and fixed names.
inline constexpr const char* kUsers = "users";
inline constexpr const char* kPrinters = "printers";
inline constexpr const char* kSpools = "spools";
inline constexpr const char* kFilamentTypes = "filamentTypes";
inline constexpr const char* kEvents = "events";
inline constexpr const char* kLiveJobs = "liveJobs";
inline constexpr const char* kMeta = "meta";
inline constexpr const char* kHubWake = "hubwake";
inline constexpr const char* kHubPrefix = "hub_";
inline constexpr const char* kCamImagePrefix = "hubcamimg_";

// Values of "kind" in meta documents, and command statuses.
inline constexpr const char* kKindHub = "hub";
inline constexpr const char* kKindCommand = "hubcmd";
inline constexpr const char* kKindCamera = "hubcam";
inline constexpr const char* kKindCamImage = "hubcamimg";
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusDone = "done";
inline constexpr const char* kStatusFailed = "failed";

// Field names the hub reads.
namespace field {
inline constexpr const char* kId = "id";
inline constexpr const char* kIsInFarm = "isInFarm";
inline constexpr const char* kIsMonitored = "isMonitored";
inline constexpr const char* kNetworkType = "networkType";
inline constexpr const char* kIpAddress = "ipAddress";
inline constexpr const char* kAccessCode = "accessCode";
inline constexpr const char* kSerialNumber = "serialNumber";
inline constexpr const char* kDeviceId = "deviceId";
inline constexpr const char* kCustomName = "customName";
inline constexpr const char* kBrand = "brand";
inline constexpr const char* kModel = "model";
inline constexpr const char* kLoadedSpoolId = "loadedSpoolId";
inline constexpr const char* kFilamentTypeId = "filamentTypeId";
inline constexpr const char* kDensity = "density";
inline constexpr const char* kDiameter = "diameter";
inline constexpr const char* kUntil = "until";
inline constexpr const char* kKind = "kind";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kPrinterId = "printerId";
inline constexpr const char* kAction = "action";
inline constexpr const char* kCreatedAt = "createdAt";
}  // namespace field

// Printer network types in printer documents.
inline constexpr const char* kNetworkBambu = "Bambu Lab (MQTT)";
inline constexpr const char* kNetworkCreality = "Creality (K1, K1 Max, Ender-3 V3)";

// Query limits.
inline constexpr int kPrinterQueryLimit = 300;
inline constexpr int kRequestQueryLimit = 20;

// True when `id` can be one path segment (not empty, not "." or "..", no "/").
bool validId(const std::string& id);

// Paths; "" when an id is unusable.
std::string userPath(const std::string& uid);                                   // users/U
std::string eventsCollection(const std::string& uid);                           // users/U/events
std::string liveJobPath(const std::string& uid, const std::string& printerId);  // users/U/liveJobs/P
std::string hubRecordPath(const std::string& uid, const std::string& deviceId); // users/U/meta/hub_D
std::string hubWakePath(const std::string& uid);                                // users/U/meta/hubwake
std::string metaDocPath(const std::string& uid, const std::string& docId);      // users/U/meta/ID
std::string camImagePath(const std::string& uid, const std::string& printerId); // users/U/meta/hubcamimg_P
std::string spoolPath(const std::string& uid, const std::string& spoolId);      // users/U/spools/S
std::string filamentTypePath(const std::string& uid, const std::string& typeId);// users/U/filamentTypes/T

// Event document: type, printerId, printerName, title, body, originDeviceId, createdAt, and slot
// (only when not empty) and job (only when given).
struct EventDoc {
  std::string Type;
  std::string PrinterId;
  std::string PrinterName;
  std::string Title;
  std::string Body;
  std::string OriginDeviceId;
  TimePoint CreatedAt = kZeroTime;
  std::string Slot;
  std::optional<Record> Job;

  Record ToRecord() const;
};

// Live-job document: the live job record's keys plus updatedAt, source and printerName.
Record liveJobDoc(const Record& liveJob, const std::string& printerName, const std::string& sourceDeviceId,
                  TimePoint updatedAt);

// Hub record: kind "hub", deviceId, name, version, platform, lastSeen, printerIds.
struct HubRecordDoc {
  std::string DeviceId;
  std::string Name;      // host name
  std::string Version;   // the hub's version
  std::string Platform;  // this program writes "linux"
  TimePoint LastSeen = kZeroTime;
  std::vector<std::string> PrinterIds;

  Record ToRecord() const;
};

// Completed command document (replaces the request under the same id). `error` only with
// status "failed". A request without a readable createdAt is written with kZeroTime, which the
// codec writes as 0001-01-01T00:00:00Z.
struct CommandResultDoc {
  std::string PrinterId;
  std::string Action;
  TimePoint CreatedAt = kZeroTime;
  TimePoint DoneAt = kZeroTime;
  std::string HubId;
  std::string Status;  // kStatusDone or kStatusFailed
  std::string Error;

  Record ToRecord() const;
};

// Camera image document: kind "hubcamimg", printerId, at, and jpeg (bytes) or error.
struct CamImageDoc {
  std::string PrinterId;
  TimePoint At = kZeroTime;
  std::string Jpeg;   // written when error is empty
  std::string Error;

  Record ToRecord() const;
};

}  // namespace tavlo::docs
