#include "cloud/account_docs.h"

#include "cloud/firestore_codec.h"

namespace tavlo::docs {
namespace {

std::string join(std::initializer_list<std::string> ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!validId(id)) return {};
    if (!out.empty()) out += '/';
    out += id;
  }
  return out;
}

}  // namespace

bool validId(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

std::string userPath(const std::string& uid) { return join({kUsers, uid}); }
std::string eventsCollection(const std::string& uid) { return join({kUsers, uid, kEvents}); }
std::string liveJobPath(const std::string& uid, const std::string& printerId) {
  return join({kUsers, uid, kLiveJobs, printerId});
}
std::string hubRecordPath(const std::string& uid, const std::string& deviceId) {
  if (!validId(deviceId)) return {};
  return join({kUsers, uid, kMeta, kHubPrefix + deviceId});
}
std::string hubWakePath(const std::string& uid) { return join({kUsers, uid, kMeta, kHubWake}); }
std::string metaDocPath(const std::string& uid, const std::string& docId) { return join({kUsers, uid, kMeta, docId}); }
std::string camImagePath(const std::string& uid, const std::string& printerId) {
  if (!validId(printerId)) return {};
  return join({kUsers, uid, kMeta, kCamImagePrefix + printerId});
}
std::string spoolPath(const std::string& uid, const std::string& spoolId) { return join({kUsers, uid, kSpools, spoolId}); }
std::string filamentTypePath(const std::string& uid, const std::string& typeId) {
  return join({kUsers, uid, kFilamentTypes, typeId});
}

Record EventDoc::toRecord() const {
  Record r{{"type", type},
           {"printerId", printerId},
           {"printerName", printerName},
           {"title", title},
           {"body", body},
           {"originDeviceId", originDeviceId},
           {"createdAt", timeValue(createdAt)}};
  if (!slot.empty()) r["slot"] = slot;
  if (job) r["job"] = *job;
  return r;
}

Record liveJobDoc(const Record& liveJob, const std::string& printerName, const std::string& sourceDeviceId,
                  TimePoint updatedAt) {
  Record r = liveJob.is_object() ? liveJob : Record::object();
  r["updatedAt"] = timeValue(updatedAt);
  r["source"] = sourceDeviceId;
  r["printerName"] = printerName;
  return r;
}

Record HubRecordDoc::toRecord() const {
  return Record{{"kind", kKindHub},       {"deviceId", deviceId},         {"name", name},
                {"version", version},     {"platform", platform},         {"lastSeen", timeValue(lastSeen)},
                {"printerIds", printerIds}};
}

Record CommandResultDoc::toRecord() const {
  Record r{{"kind", kKindCommand},
           {"printerId", printerId},
           {"action", action},
           {"createdAt", timeValue(createdAt)},
           {"doneAt", timeValue(doneAt)},
           {"hubId", hubId},
           {"status", status}};
  if (status == kStatusFailed) r["error"] = error;
  return r;
}

Record CamImageDoc::toRecord() const {
  Record r{{"kind", kKindCamImage}, {"printerId", printerId}, {"at", timeValue(at)}};
  if (error.empty()) {
    r["jpeg"] = Record::binary(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  } else {
    r["error"] = error;
  }
  return r;
}

}  // namespace tavlo::docs
