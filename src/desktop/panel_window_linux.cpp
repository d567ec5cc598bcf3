#include "desktop/panel_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "desktop/desktop_loop.h"
#include "desktop/icon.h"

namespace tavlo {
namespace {

// Touched only on the desktop loop's thread.
GtkWidget* g_window = nullptr;
std::string g_panelURL;  // the address the window shows; other pages go to the browser

void browserInstead(DesktopHub& hub, const std::string& url) {
  hub.Log("Panel penceresi açılamadı — panel tarayıcıda açılıyor");
  hub.OpenBrowser(url);
}

GdkPixbuf* windowIcon() {
  std::string png = iconPNG(64, true);
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) g_object_ref(pb);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pb;
}

// The window shows the panel and nothing else: links that open a new window (target="_blank",
// window.open) and pages outside the panel open in the user's browser, which WebKitGTK would
// otherwise drop or show inside the panel's window.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer hub) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(g_panelURL)) return FALSE;
  if (target.starts_with("https://") || target.starts_with("http://")) {
    static_cast<DesktopHub*>(hub)->OpenBrowser(std::string(target));
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean focusView(GtkWidget*, GdkEvent*, gpointer view) {
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return FALSE;
}

bool makeWindow(DesktopHub& hub, const std::string& url) {
  std::string dir = hub.DataDir() + "/webview";
  std::string cache = dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  if (!data) return false;
  // Cookies are otherwise kept in memory only: the panel's login would be asked for again each
  // time the window opens.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (dir + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!ctx) return false;
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  g_object_unref(ctx);
  if (!view) return false;
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page's own window.open (the update's fallback, after a request) reaches decidePolicy,
  // which hands it to the browser; no window is ever opened here.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  g_panelURL = url;
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), &hub);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Varnitel Hub");
  gtk_window_set_default_size(GTK_WINDOW(win), 1080, 760);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  GdkGeometry min{};
  min.min_width = 760;
  min.min_height = 540;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &min, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = windowIcon()) {
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(focusView), view);
  // Closing only hides the panel: the hub runs on and the next show makes a new window.
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_window = nullptr; }), nullptr);
  g_window = win;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(view);
  return true;
}

}  // namespace

void showPanel(DesktopHub& hub, const std::string& url) {
  bool posted = onDesktopLoop([&hub, url] {
    if (g_window) {
      gtk_window_present(GTK_WINDOW(g_window));  // also restores a minimised window
      return;
    }
    if (!makeWindow(hub, url)) browserInstead(hub, url);
  });
  if (!posted) browserInstead(hub, url);
}

}  // namespace tavlo
