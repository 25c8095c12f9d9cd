// The caret blinks for the user's timeout after a press, then rests: no blink, so no frame, until the next.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "caret.h"

namespace vorlane::desktop {
namespace {

TEST(Caret, BlinksAtTheUsersCycleUntilItRests) {
  struct Case {
    Blink user;
    bool resting;
    int cycle;
    gint64 rest_after_us;
  } cases[] = {
      {{true, 1200, 10}, false, 1200, 10 * G_USEC_PER_SEC},
      {{true, 1200, 10}, true, kSteadyCycleMs, 10 * G_USEC_PER_SEC},
      {{true, 500, 3}, false, 500, 3 * G_USEC_PER_SEC},
      // No blinking at all: WebKit is never told so (it would ask for a frame at every refresh).
      {{false, 1200, 10}, false, kSteadyCycleMs, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caret_cycle_ms(c.user, c.resting), c.cycle) << c.user.cycle_ms << " resting " << c.resting;
    EXPECT_EQ(caret_rest_after_us(c.user), c.rest_after_us) << c.user.on;
  }
}

bool run_until(bool (*done)()) {
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return done();
}

int blink_time() {
  gint ms = 0;
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-time", &ms, nullptr);
  return ms;
}

bool blinks() {
  gboolean on = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &on, nullptr);
  return on;
}

TEST(Caret, RestsAfterTheTimeoutAndAKeyWakesIt) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", 800,
               "gtk-cursor-blink-timeout", 1, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  steady_caret(view);
  EXPECT_FALSE(caret_resting());
  EXPECT_EQ(blink_time(), 800);

  ASSERT_TRUE(run_until([] { return blink_time() == kSteadyCycleMs; }));
  EXPECT_TRUE(caret_resting());
  EXPECT_TRUE(blinks());

  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  key->key.window = nullptr;
  key->key.keyval = GDK_KEY_a;
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "key-press-event", key, &handled);
  EXPECT_FALSE(caret_resting());
  EXPECT_EQ(blink_time(), 800);
  EXPECT_TRUE(blinks());

  // And rests again once the keys pause.
  EXPECT_TRUE(run_until([] { return caret_resting() && blink_time() == kSteadyCycleMs; }));
  gdk_event_free(key);
  g_object_unref(view);
}

}  // namespace
}  // namespace vorlane::desktop
