#include <cstdio>
#include <string_view>

#include "core/events.h"

namespace tavlo {
namespace {

struct Titles {
  std::string_view Type, Tr, En;
};

constexpr Titles kTitles[] = {
    {"print_finished", "Baskı bitti — %s", "Print finished — %s"},
    {"print_error", "Baskı hata verdi — %s", "Print failed — %s"},
    {"print_paused", "Baskı duraklatıldı — %s", "Print paused — %s"},
    {"filament_out", "Filament bitti — %s", "Filament ran out — %s"},
    {"hms", "Yazıcı uyarısı — %s", "Printer warning — %s"},
    {"spool_changed", "Makara değişti — %s", "Spool changed — %s"},
};

}  // namespace

std::string Event::Title(const std::string& lang) const {
  for (const auto& t : kTitles) {
    if (t.Type != Type) continue;
    std::string_view fmt = lang == "tr" ? t.Tr : t.En;
    std::string out(fmt.substr(0, fmt.find("%s")));
    out += PrinterName;
    out += fmt.substr(fmt.find("%s") + 2);
    return out;
  }
  return PrinterName;
}

std::string finishBody(const std::string& name, double grams) {
  if (!(grams > 0)) return name;
  char buf[64];
  std::snprintf(buf, sizeof buf, " · %.0f g", grams);
  return name + buf;
}

}  // namespace tavlo
