#include "devices/bambu/hms_text.h"

#include <cstdio>

namespace tavlo {
namespace {

// The maker's modules by the top byte of attr.
const char* moduleName(unsigned id) {
  switch (id) {
    case 0x03: return "Hareket kontrol kartı";
    case 0x05: return "Ana kart";
    case 0x07: return "AMS";
    case 0x08: return "Baskı kafası";
    case 0x0C: return "Kamera ve lidar";
    case 0x10: return "Bambu Studio";
    case 0x11: return "Bambu Handy";
    case 0x12: return "AMS lite";
    case 0x18: return "AMS HT";
    default: return nullptr;
  }
}

bool filamentUnit(unsigned id) { return id == 0x07 || id == 0x12 || id == 0x18; }

}  // namespace

std::string hmsPlace(const HmsWarning& w) {
  const unsigned id = w.Attr >> 24, number = (w.Attr >> 16) & 0xFF, part = (w.Attr >> 8) & 0xFF;
  char buf[64];
  const char* name = moduleName(id);
  if (!name) {
    std::snprintf(buf, sizeof buf, "Modül 0x%02X", id);
    return buf;
  }
  std::string out = name;
  if (filamentUnit(id)) {
    // 0xFF names no unit in particular (the one in use).
    if (number < 4) {
      out += std::string(" ") + char('A' + number);
    } else if (number != 0xFF) {
      out += " " + std::to_string(number + 1);
    }
    if ((part & 0xF0) == 0x20 && (part & 0x0F) < 4) out += ", yuva " + std::to_string((part & 0x0F) + 1);
  } else if (number != 0) {
    out += " " + std::to_string(number + 1);
  }
  return out;
}

std::string hmsSeverity(int severity) {
  switch (severity) {
    case 1: return "hata: baskı durur";
    case 2: return "uyarı: baskı duraklar";
    case 3: return "bilgi";
    default: return "seviye " + std::to_string(severity);
  }
}

std::string hmsPage(const std::string& code) {
  return "https://wiki.bambulab.com/en/x1/troubleshooting/hmscode/" + code;
}

std::string hmsBody(const HmsWarning& w) {
  return hmsPlace(w) + " · " + hmsSeverity(w.Severity) + " · HMS " + w.Code + " · " + hmsPage(w.Code);
}

}  // namespace tavlo
