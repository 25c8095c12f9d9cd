#pragma once
// The text caret of the web views blinks as GTK's own entries do: while the user types or clicks, and
// for gtk-cursor-blink-timeout seconds after, then it stays lit. WebKit reads only the blink and its
// cycle from GTK's settings and blinks for ever, and each blink costs it a run of display refreshes
// (about 25 wake-ups of the shell and the web process); with blinking off it asks for a frame at every
// refresh. So WebKit is told to blink always, at the user's cycle while the caret blinks and at a
// cycle that never ends while it rests (the caret lit first).
#include <glib.h>
#include <webkit2/webkit2.h>

namespace vorlane::desktop {

/** The caret's blinking as the user's GTK settings describe it. */
struct Blink {
  bool on = true;
  int cycle_ms = 1200;  // gtk-cursor-blink-time: one blink, lit and dark
  int timeout_s = 10;   // gtk-cursor-blink-timeout
};

/** A cycle no caret completes (about 25 days): its caret stays as it is. */
inline constexpr int kSteadyCycleMs = G_MAXINT;

/** The cycle WebKit is given: the user's while the caret blinks, else the steady one. */
int caret_cycle_ms(const Blink& user, bool resting);

/**
 * When the caret rests after a key or click: the user's timeout later, or at once where the user
 * blinks no caret (answers 0). Microseconds.
 */
gint64 caret_rest_after_us(const Blink& user);

/** The user's blinking, read from GTK's settings (before `steady_caret` first writes them). */
Blink user_blink();

/**
 * From now on the caret of `view` (and of every view: GTK's settings are the process's) rests as
 * described above; the key and button presses on `view` wake it. Main thread; call once.
 */
void steady_caret(WebKitWebView* view);

/** Whether the caret rests now (for tests). */
bool caret_resting();

}  // namespace vorlane::desktop
