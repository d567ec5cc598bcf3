// Printer records and the monitor contract. Every watched printer is one PrinterInfo served by
// one Monitor. The summary and job records that leave monitors are built through the structs
// below so both monitors produce exactly the same keys and value kinds (integers without a
// fraction).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace tavlo {

struct PrinterInfo {
  std::string ID;
  std::string Name;
  std::string Kind;  // "bambu" or "creality"
  std::string IP;
  std::string AccessCode;
  std::string Serial;
  double Density = 1.24;  // g/cm³
  double Diameter = 1.75;  // mm

  // Kind + ":" + Serial, or Kind + ":" + IP when there is no serial.
  std::string Key() const;
  bool operator==(const PrinterInfo&) const = default;
};

// Thread-safety: every operation may be called from any task. Start and Stop are called once
// each, with the Supervisor's lock held; both return promptly. A monitor never calls into the
// Supervisor.
class Monitor {
 public:
  virtual ~Monitor() = default;
  // "pause", "resume" or "stop". An error's message goes back to the requester.
  virtual Result<> Command(const std::string& action) = 0;
  virtual PrinterInfo Printer() = 0;
  virtual void SetPrinter(const PrinterInfo& p) = 0;
  // One camera still image as JPEG bytes.
  virtual Result<std::string> Snapshot() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual Record Summary() = 0;
};

class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual bool PreferVideo() = 0;
  // The latest H.264 keyframe of the camera stream.
  virtual Result<std::string> VideoKeyframe() = 0;
};

// One entry of a summary's "filaments".
struct SummaryFilament {
  std::string colorHex;
  std::string material;
  double grams = 0;  // one decimal
};

// Statuses: "offline", "idle", "preparing", "printing", "paused", "finished", "failed".
struct PrinterSummary {
  std::string name;
  std::string kind;  // "Bambu" or "Creality"
  std::string IP;
  std::string status = "offline";
  double progress = 0;
  std::string file;
  double grams = 0;  // one decimal
  std::vector<std::string> colors;
  std::vector<SummaryFilament> filaments;
  int64_t remainingMinutes = 0;
  int64_t lastSeen = 0;  // Unix seconds

  Record toRecord() const;
};

// One entry of a job record's "filaments". Optional members are left out when unset.
struct JobFilament {
  int64_t index = 0;
  std::optional<std::string> material;
  std::optional<std::string> colorHex;
  double grams = 0;
  std::optional<double> meters;
  std::string slot;

  Record toRecord() const;
};

// Statuses: "printing", "paused", "finished", "failed", "idle".
struct JobRecord {
  std::string name;
  std::string status = "idle";
  double progress = 0;
  std::optional<double> totalGrams;      // Bambu Lab
  double usedGrams = 0;
  std::optional<double> estimatedGrams;  // Creality
  std::vector<JobFilament> filaments;
  std::optional<int64_t> printSeconds;   // Creality
  int64_t remainingMinutes = 0;

  Record toRecord() const;
};

}  // namespace tavlo
