#include "caret.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace vorlane::desktop {

namespace {

// Moves the focused field's caret one step and back, in a script world of the shell's own: WebKit shows
// the caret of a selection that changed, whatever phase its blink was in (setting the same one again
// does not).
constexpr const char* kLight =
    "(() => { const el = document.activeElement;"
    " if (!el || typeof el.setSelectionRange !== 'function') return;"
    " try { const s = el.selectionStart, e = el.selectionEnd, d = el.selectionDirection;"
    " if (s === null || s !== e) return; el.setSelectionRange(s > 0 ? s - 1 : s + 1, s > 0 ? s - 1 : s + 1);"
    " el.setSelectionRange(s, e, d); } catch (x) {} })()";

struct Caret {
  Blink user;
  bool resting = false;
  gint64 last_press = 0;  // monotonic clock, microseconds
  guint timer = 0;
  WebKitWebView* view = nullptr;  // cleared when it goes
};
Caret& state() {
  static auto* c = new Caret;
  return *c;
}

void give_cycle(int ms) {
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", ms, nullptr);
}

gboolean on_due(gpointer);

void arm(gint64 in_us) {
  auto& c = state();
  if (c.timer) return;
  c.timer = g_timeout_add(static_cast<guint>(std::max<gint64>(in_us / 1000 + 1, 1)), on_due, nullptr);
}

void rest() {
  auto& c = state();
  c.resting = true;
  // Its next blink never comes: the caret stays as it is, lit once its selection is set again.
  give_cycle(caret_cycle_ms(c.user, true));
  if (c.view) webkit_web_view_evaluate_javascript(c.view, kLight, -1, "vorlane-shell", nullptr, nullptr, nullptr, nullptr);
}

// Fires once per pause: a press before it only moved the time it rests at.
gboolean on_due(gpointer) {
  auto& c = state();
  c.timer = 0;
  const gint64 left = c.last_press + caret_rest_after_us(c.user) - g_get_monotonic_time();
  if (left > 0)
    arm(left);
  else
    rest();
  return G_SOURCE_REMOVE;
}

gboolean on_press(GtkWidget*, GdkEvent*, gpointer) {
  auto& c = state();
  if (!c.user.on) return FALSE;  // never blinks: stays steady
  c.last_press = g_get_monotonic_time();
  if (c.resting) {
    c.resting = false;
    // Before WebKit gets the press: the caret it moves blinks at the user's cycle again.
    give_cycle(caret_cycle_ms(c.user, false));
  }
  arm(caret_rest_after_us(c.user));
  return FALSE;
}

}  // namespace

int caret_cycle_ms(const Blink& user, bool resting) {
  return resting || !user.on ? kSteadyCycleMs : user.cycle_ms;
}

gint64 caret_rest_after_us(const Blink& user) {
  return user.on ? static_cast<gint64>(user.timeout_s) * G_USEC_PER_SEC : 0;
}

Blink user_blink() {
  Blink b;
  gboolean on = TRUE;
  gint cycle = b.cycle_ms, timeout = b.timeout_s;
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &on, "gtk-cursor-blink-time", &cycle,
               "gtk-cursor-blink-timeout", &timeout, nullptr);
  // GTK: a timeout of 0 blinks no caret.
  b.on = on && timeout > 0;
  b.cycle_ms = cycle;
  b.timeout_s = timeout;
  return b;
}

void steady_caret(WebKitWebView* view) {
  auto& c = state();
  c.user = user_blink();
  c.resting = !c.user.on;
  c.view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&c.view));
  give_cycle(caret_cycle_ms(c.user, c.resting));
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
  // A field the page focuses on its own blinks until the timeout too.
  if (c.user.on) {
    c.last_press = g_get_monotonic_time();
    arm(caret_rest_after_us(c.user));
  }
}

bool caret_resting() { return state().resting; }

}  // namespace vorlane::desktop
