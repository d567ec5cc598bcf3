// The desktop's event loop (GTK 3), run by the process's main thread. The tray and the panel
// window live on it; other threads reach them only by posting a step with onDesktopLoop.
#pragma once

#include <functional>

namespace tavlo {

// Initialises the toolkit on the calling thread; false when there is no display.
bool startDesktopLoop();
// Runs the loop on the thread that started it until quitDesktopLoop.
void runDesktopLoop();
// Ends runDesktopLoop; callable from any thread.
void quitDesktopLoop();
// Runs fn on the loop's thread (at once when called there); false, and fn not run, when no
// loop was started.
bool onDesktopLoop(std::function<void()> fn);

}  // namespace tavlo
