#include "desktop/tray_status.h"

namespace tavlo {

TrayView trayView(const HubState& s) {
  TrayView v;
  if (!s.SignedIn) {
    v.Status = "Giriş yapılmadı";
  } else if (s.Total == 0) {
    v.Status = "İzlenen yazıcı yok";
  } else {
    v.Status = std::to_string(s.Online) + "/" + std::to_string(s.Total) + " yazıcı bağlı";
  }
  if (s.Update) {
    v.UpdateTitle = "⬆ Güncelleme var: " + s.Update->Version + " — indir";
    v.Status += " · güncelleme var";
  }
  v.Tooltip = "Varnitel Hub — " + v.Status;
  v.Colour = s.SignedIn && (s.Total == 0 || s.Online > 0);
  return v;
}

}  // namespace tavlo
