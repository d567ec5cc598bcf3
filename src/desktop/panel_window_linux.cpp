#include "desktop/panel_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.h"
#include "base/platform.h"
#include "base/runtime.h"
#include "desktop/desktop_loop.h"
#include "desktop/icon.h"

namespace tavlo {
namespace {

// Touched only on the desktop loop's thread.
GtkWidget* g_window = nullptr;

void browserInstead(const std::string& url) {
  logf("Panel penceresi açılamadı — panel tarayıcıda açılıyor");
  // openBrowser waits for the desktop's opener: never on the loop or an io thread.
  asio::post(Runtime::Instance().BlockingPool(), [url] { openBrowser(url); });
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

gboolean focusView(GtkWidget*, GdkEvent*, gpointer view) {
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return FALSE;
}

bool makeWindow(const std::string& url, const PanelWindowOptions& opt) {
  std::string dir = (opt.DataDir.empty() ? dataDir() : opt.DataDir) + "/webview";
  std::string cache = dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  if (!data) return false;
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!ctx) return false;
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  g_object_unref(ctx);
  if (!view) return false;
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);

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

void showPanel(const std::string& url, const PanelWindowOptions& opt) {
  bool posted = onDesktopLoop([url, opt] {
    if (g_window) {
      gtk_window_present(GTK_WINDOW(g_window));  // also restores a minimised window
      return;
    }
    if (!makeWindow(url, opt)) browserInstead(url);
  });
  if (!posted) browserInstead(url);
}

}  // namespace tavlo
