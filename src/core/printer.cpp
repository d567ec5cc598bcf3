/*
 * Turns printer data into the keyed records that leave the monitors, and derives the key that
 * identifies a printer. A job builds its filament list through each filament's own conversion,
 * while a summary writes its entries inline. A summary carries all its keys whatever their values,
 * whereas a job drops optional values that are unset.
 */
#include "core/printer.h"

namespace tavlo {

// A printer known by its IP gets a different key once its serial is filled in.
std::string PrinterInfo::Key() const { return Kind + ":" + (Serial.empty() ? IP : Serial); }

Record PrinterSummary::ToRecord() const {
  Record fil = Record::array();
  for (const auto& f : Filaments) fil.push_back({{"colorHex", f.ColorHex}, {"material", f.Material}, {"grams", f.Grams}});
  return Record{{"name", Name},
                {"kind", Kind},
                {"ip", IP},
                {"status", Status},
                {"progress", Progress},
                {"file", File},
                {"grams", Grams},
                {"colors", Colors},
                {"filaments", std::move(fil)},
                {"remainingMinutes", RemainingMinutes},
                {"lastSeen", LastSeen}};
}

Record JobFilament::ToRecord() const {
  Record r{{"index", Index}};
  if (Material) r["material"] = *Material;
  if (ColorHex) r["colorHex"] = *ColorHex;
  r["grams"] = Grams;
  if (Meters) r["meters"] = *Meters;
  r["slot"] = Slot;
  return r;
}

Record JobRecord::ToRecord() const {
  // Begins as an array, so a job without filaments still has a list under this key.
  Record fil = Record::array();
  for (const auto& f : Filaments) fil.push_back(f.ToRecord());
  Record r{{"name", Name}, {"status", Status}, {"progress", Progress}};
  if (TotalGrams) r["totalGrams"] = *TotalGrams;
  r["usedGrams"] = UsedGrams;
  if (EstimatedGrams) r["estimatedGrams"] = *EstimatedGrams;
  r["filaments"] = std::move(fil);
  if (PrintSeconds) r["printSeconds"] = *PrintSeconds;
  r["remainingMinutes"] = RemainingMinutes;
  return r;
}

}  // namespace tavlo
