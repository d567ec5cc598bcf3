#include "desktop/desktop_loop.h"

#include <gtk/gtk.h>

#include <atomic>

namespace tavlo {
namespace {

std::atomic<bool> g_started{false};

gboolean runStep(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void dropStep(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool startDesktopLoop() {
  if (g_started) return true;
  // The hub's number formatting must not follow the user's locale (a decimal comma in Turkish).
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  g_started = true;
  return true;
}

void runDesktopLoop() {
  if (g_started) gtk_main();
}

void quitDesktopLoop() {
  onDesktopLoop([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

bool onDesktopLoop(std::function<void()> fn) {
  if (!g_started) return false;
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return true;
  }
  // An idle source runs on whichever thread dispatches the loop: the one that runs it.
  g_idle_add_full(G_PRIORITY_DEFAULT, runStep, new std::function<void()>(std::move(fn)), dropStep);
  return true;
}

}  // namespace tavlo
