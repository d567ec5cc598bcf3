#include "desktop/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "desktop/icon.h"
#include "desktop/panel_window.h"

namespace tavlo {
namespace {

constexpr const char* kColourIcon = "varnitel-tavlo-colour";
constexpr const char* kGreyIcon = "varnitel-tavlo-grey";

// True when a StatusNotifierWatcher on the session bus says a host shows the icons.
bool hostAnswers(std::chrono::milliseconds timeout) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  bool yes = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  return yes;
}

// Lives as long as the process: the loop's callbacks point at it.
struct Tray {
  DesktopHub& Hub;
  TrayOptions Opt;
  AppIndicator* Indicator = nullptr;
  GtkWidget* Status = nullptr;
  GtkWidget* Update = nullptr;
  std::optional<std::string> UpdateURL;
  std::atomic<bool> Quitting{false};

  Tray(DesktopHub& h, TrayOptions o) : Hub(h), Opt(std::move(o)) {}

  void Refresh() {
    HubState s = Hub.State();
    TrayView v = trayView(s);
    if (v.UpdateTitle) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(Update), v.UpdateTitle->c_str());
      gtk_widget_show(Update);
      UpdateURL = s.Update->URL;
    } else {
      gtk_widget_hide(Update);
      UpdateURL.reset();
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(Status), v.Status.c_str());
    // The protocol's tooltip is not reachable through the library; its title is the closest.
    app_indicator_set_title(Indicator, v.Tooltip.c_str());
    app_indicator_set_icon_full(Indicator, v.Colour ? kColourIcon : kGreyIcon, v.Tooltip.c_str());
  }
};

GtkWidget* addItem(GtkWidget* menu, const char* title) {
  GtkWidget* item = title ? gtk_menu_item_new_with_label(title) : gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

}  // namespace

namespace {

bool makeTray(DesktopHub& hub, TrayOptions opt) {
  std::string dir = opt.IconDir.empty() ? hub.DataDir() + "/icons" : opt.IconDir;
  ::mkdir(dir.c_str(), 0700);
  // Hosts load the picture by name from this folder; the two colours are two names.
  for (bool online : {true, false}) {
    std::string png = iconPNG(48, online);
    if (png.empty()) return false;
    std::string path = dir + "/" + (online ? kColourIcon : kGreyIcon) + ".png";
    // Written to a temporary file and renamed, so a host never reads half a picture.
    if (!g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr)) return false;
  }

  auto* t = new Tray(hub, std::move(opt));
  t->Indicator = app_indicator_new_with_path("varnitel-tavlo", kColourIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             dir.c_str());
  app_indicator_set_title(t->Indicator, "Varnitel Hub");

  GtkWidget* menu = gtk_menu_new();
  t->Status = addItem(menu, "Başlıyor…");
  gtk_widget_set_sensitive(t->Status, FALSE);
  addItem(menu, nullptr);
  GtkWidget* open = addItem(menu, "Paneli aç");
  t->Update = addItem(menu, "");
  gtk_widget_set_tooltip_text(t->Update, "Yeni sürümü indir");
  gtk_widget_hide(t->Update);
  addItem(menu, nullptr);
  GtkWidget* quit = addItem(menu, "Çıkış");

  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     auto* tray = static_cast<Tray*>(p);
                     showPanel(tray->Hub, tray->Hub.PanelURL());
                   }),
                   t);
  g_signal_connect(t->Update, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     auto* tray = static_cast<Tray*>(p);
                     if (!tray->UpdateURL || tray->UpdateURL->empty()) return;
                     tray->Hub.OpenBrowser(*tray->UpdateURL);
                   }),
                   t);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     auto* tray = static_cast<Tray*>(p);
                     if (tray->Quitting.exchange(true)) return;  // only the first request counts
                     if (tray->Opt.Quit) {
                       tray->Opt.Quit();
                     } else {
                       ::_exit(0);
                     }
                   }),
                   t);
  app_indicator_set_menu(t->Indicator, GTK_MENU(menu));
  // The protocol gives the host's left click to the menu; the secondary (middle) click opens
  // the panel, as a left click would.
  app_indicator_set_secondary_activate_target(t->Indicator, open);
  app_indicator_set_status(t->Indicator, APP_INDICATOR_STATUS_ACTIVE);

  t->Refresh();
  g_timeout_add(
      static_cast<guint>(t->Opt.RefreshEvery.count()),
      +[](gpointer p) -> gboolean {
        static_cast<Tray*>(p)->Refresh();
        return G_SOURCE_CONTINUE;
      },
      t);
  return true;
}

// Waits on the session bus for a notification-area host that was not there at start (a hub
// started at log-in often comes before the desktop's panel) and puts the icon up when it comes.
// Lives as long as the process; touched only on the loop's thread.
struct HostWatch {
  DesktopHub& Hub;
  TrayOptions Opt;
  GDBusConnection* Bus = nullptr;
  guint Name = 0, Signal = 0;
  bool Shown = false;

  HostWatch(DesktopHub& h, TrayOptions o) : Hub(h), Opt(std::move(o)) {}

  void Look() {
    if (Shown || !hostAnswers(Opt.HostTimeout)) return;
    Shown = true;
    g_bus_unwatch_name(Name);
    g_dbus_connection_signal_unsubscribe(Bus, Signal);
    if (makeTray(Hub, Opt)) Hub.Log("Bildirim alanı simgesi gösteriliyor");
  }
};

}  // namespace

bool startTray(DesktopHub& hub, TrayOptions opt) {
  if (hostAnswers(opt.HostTimeout)) return makeTray(hub, std::move(opt));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;  // no session bus: no host can ever come
  auto* w = new HostWatch(hub, std::move(opt));
  w->Bus = bus;
  // The watcher appearing, or a host registering with it, is when to look again.
  w->Name = g_bus_watch_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<HostWatch*>(p)->Look(); }, nullptr, w,
      nullptr);
  w->Signal = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.kde.StatusNotifierWatcher", "StatusNotifierHostRegistered", "/StatusNotifierWatcher", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer p) {
        static_cast<HostWatch*>(p)->Look();
      },
      w, nullptr);
  return false;
}

}  // namespace tavlo
