/*
 * Builds the paths under one account and the records stored at them. Every path goes through one
 * joining helper that checks each segment, so a bad id yields an empty path instead of one that
 * names some other document. Builders that put a prefix before an id check the bare id first. The
 * record builders copy plain structs into keyed records and pass their times through timeValue.
 */
#include "cloud/account_docs.h"

#include "cloud/firestore_codec.h"

namespace tavlo::docs {
namespace {

// join({"users", "u1", "events"}) gives "users/u1/events". With "a/b" as the second id the result
// is empty, even though "users" was already appended.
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

// Only the exact names "." and ".." are refused; "..." or "a?b" pass, as escaping is left to the
// document client.
bool validId(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

std::string userPath(const std::string& uid) { return join({kUsers, uid}); }
std::string eventsCollection(const std::string& uid) { return join({kUsers, uid, kEvents}); }
std::string liveJobPath(const std::string& uid, const std::string& printerId) {
  return join({kUsers, uid, kLiveJobs, printerId});
}
std::string hubRecordPath(const std::string& uid, const std::string& deviceId) {
  // Checked before the prefix goes on: "hub_" plus an empty id or ".." would pass the check in
  // join.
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

Record EventDoc::ToRecord() const {
  Record r{{"type", Type},
           {"printerId", PrinterId},
           {"printerName", PrinterName},
           {"title", Title},
           {"body", Body},
           {"originDeviceId", OriginDeviceId},
           {"createdAt", timeValue(CreatedAt)}};
  if (!Slot.empty()) r["slot"] = Slot;
  if (Job) r["job"] = *Job;
  return r;
}

Record liveJobDoc(const Record& liveJob, const std::string& printerName, const std::string& sourceDeviceId,
                  TimePoint updatedAt) {
  // The stamps below are set after the copy, so they win over keys of the same name in the live
  // job.
  Record r = liveJob.is_object() ? liveJob : Record::object();
  r["updatedAt"] = timeValue(updatedAt);
  r["source"] = sourceDeviceId;
  r["printerName"] = printerName;
  return r;
}

Record HubRecordDoc::ToRecord() const {
  return Record{{"kind", kKindHub},       {"deviceId", DeviceId},         {"name", Name},
                {"version", Version},     {"platform", Platform},         {"lastSeen", timeValue(LastSeen)},
                {"printerIds", PrinterIds}};
}

Record CommandResultDoc::ToRecord() const {
  Record r{{"kind", kKindCommand},
           {"printerId", PrinterId},
           {"action", Action},
           {"createdAt", timeValue(CreatedAt)},
           {"doneAt", timeValue(DoneAt)},
           {"hubId", HubId},
           {"status", Status}};
  // A failed command with no text still gets the field, as an empty string.
  if (Status == kStatusFailed) r["error"] = Error;
  return r;
}

Record CamImageDoc::ToRecord() const {
  Record r{{"kind", kKindCamImage}, {"printerId", PrinterId}, {"at", timeValue(At)}};
  // Error alone decides: with both set the picture is dropped, with neither an empty jpeg is
  // written.
  if (Error.empty()) {
    r["jpeg"] = Record::binary(std::vector<uint8_t>(Jpeg.begin(), Jpeg.end()));
  } else {
    r["error"] = Error;
  }
  return r;
}

}  // namespace tavlo::docs
