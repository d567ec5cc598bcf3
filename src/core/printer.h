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
  std::string ColorHex;
  std::string Material;
  double Grams = 0;  // one decimal
};

// Statuses: "offline", "idle", "preparing", "printing", "paused", "finished", "failed".
struct PrinterSummary {
  std::string Name;
  std::string Kind;  // "Bambu" or "Creality"
  std::string IP;
  std::string Status = "offline";
  double Progress = 0;
  std::string File;
  double Grams = 0;  // one decimal
  std::vector<std::string> Colors;
  std::vector<SummaryFilament> Filaments;
  int64_t RemainingMinutes = 0;
  int64_t LastSeen = 0;  // Unix seconds

  Record ToRecord() const;
};

// One entry of a job record's "filaments". Optional members are left out when unset.
struct JobFilament {
  int64_t Index = 0;
  std::optional<std::string> Material;
  std::optional<std::string> ColorHex;
  double Grams = 0;
  std::optional<double> Meters;
  std::string Slot;

  Record ToRecord() const;
};

// Statuses: "printing", "paused", "finished", "failed", "idle".
struct JobRecord {
  std::string Name;
  std::string Status = "idle";
  double Progress = 0;
  std::optional<double> TotalGrams;      // Bambu Lab
  double UsedGrams = 0;
  std::optional<double> EstimatedGrams;  // Creality
  std::vector<JobFilament> Filaments;
  std::optional<int64_t> PrintSeconds;   // Creality
  int64_t RemainingMinutes = 0;

  Record ToRecord() const;
};

}  // namespace tavlo
