#include "core/printer.h"

namespace tavlo {

std::string PrinterInfo::Key() const { return Kind + ":" + (Serial.empty() ? IP : Serial); }

Record PrinterSummary::toRecord() const {
  Record fil = Record::array();
  for (const auto& f : filaments) fil.push_back({{"colorHex", f.colorHex}, {"material", f.material}, {"grams", f.grams}});
  return Record{{"name", name},
                {"kind", kind},
                {"ip", IP},
                {"status", status},
                {"progress", progress},
                {"file", file},
                {"grams", grams},
                {"colors", colors},
                {"filaments", std::move(fil)},
                {"remainingMinutes", remainingMinutes},
                {"lastSeen", lastSeen}};
}

Record JobFilament::toRecord() const {
  Record r{{"index", index}};
  if (material) r["material"] = *material;
  if (colorHex) r["colorHex"] = *colorHex;
  r["grams"] = grams;
  if (meters) r["meters"] = *meters;
  r["slot"] = slot;
  return r;
}

Record JobRecord::toRecord() const {
  Record fil = Record::array();
  for (const auto& f : filaments) fil.push_back(f.toRecord());
  Record r{{"name", name}, {"status", status}, {"progress", progress}};
  if (totalGrams) r["totalGrams"] = *totalGrams;
  r["usedGrams"] = usedGrams;
  if (estimatedGrams) r["estimatedGrams"] = *estimatedGrams;
  r["filaments"] = std::move(fil);
  if (printSeconds) r["printSeconds"] = *printSeconds;
  r["remainingMinutes"] = remainingMinutes;
  return r;
}

}  // namespace tavlo
