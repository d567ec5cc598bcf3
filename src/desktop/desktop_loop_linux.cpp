#include "desktop/desktop_loop.h"

#include <gtk/gtk.h>

#include <atomic>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tavlo {
namespace {

// The step reaches the loop's thread through GLib's own locks, which ThreadSanitizer cannot see
// (GLib is not built with it); in a TSan build these mark that hand-off.
#if defined(__SANITIZE_THREAD__)
void handOff(void* step) { __tsan_release(step); }
void takeOver(void* step) { __tsan_acquire(step); }
#else
void handOff(void*) {}
void takeOver(void*) {}
#endif

std::atomic<bool> g_started{false};

gboolean runStep(gpointer data) {
  takeOver(data);
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void dropStep(gpointer data) {
  takeOver(data);
  delete static_cast<std::function<void()>*>(data);
}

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
  auto* step = new std::function<void()>(std::move(fn));
  handOff(step);
  g_idle_add_full(G_PRIORITY_DEFAULT, runStep, step, dropStep);
  return true;
}

}  // namespace tavlo
