// Printer warnings (the "hms" list of a Bambu Lab report) told in words: which part of the
// printer a warning concerns and how serious it is, read from the fields of its code, and the
// maker's public page for the code.
//
// A code is attr and code of one list element: attr holds the module (its top byte), the
// module's number (which of several, such as the filament unit), the part and the part's number;
// code holds the alert level (its upper 16 bits) and the alert's own number. Of a filament unit,
// the parts 0x20 to 0x23 are its four slots. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "devices/slots.h"

namespace tavlo {

// The warning a printer raises when its authorization control refuses a command from the LAN.
inline constexpr const char* kHmsCommandRefused = "0500_0500_0001_0007";

// "AMS B, yuva 2", "Baskı kafası", "Modül 0x2A": the part of the printer the warning concerns.
std::string hmsPlace(const HmsWarning& w);
// "hata: baskı durur", "uyarı: baskı duraklar", "bilgi", ...
std::string hmsSeverity(int severity);
// The maker's page for the code: its wiki's page of the code for the X1 series, whose codes the
// other series share for the same parts (the hub is not told a printer's model).
std::string hmsPage(const std::string& code);
// The event's body: place, severity, code and page in one line.
std::string hmsBody(const HmsWarning& w);

}  // namespace tavlo
