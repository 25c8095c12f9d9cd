#pragma once
// The bridge between the page and the shell: the main view's messages (IPC calls, run on a pool of workers;
// URLs for the opener; the window drag), events to the page, where a navigation may go, and the keys the
// page is told about.
//
// Usage (main thread, unless said otherwise):
//
//   if (auto started = start_bridge(ctx.token, commands()); !started) fail(started.error());
//   build_window(main, setup, bridge_content(ctx.shim), [](WebKitWebView* v) { guard_view(v, url, true); });
//   serve_commands(shell);                       // calls that came before it run now, in order
//   emit_event("core-event", json);              // any thread
//
// A message is [token, kind, name, body], every string read whole (NULs included). It is heard only from
// the main view while that shows the app's origin and only with the process's token; anything else is
// refused. Kinds: "call" (`app_ready` reveals the main window at once; any other name runs its command on
// a worker), "open" (a URL the opener allows, opened on a worker), "drag". Each call is answered with
// one JSON text, {"ok":true,"v":<result>} or {"ok":false,"e":"<error's display text>"}.
#include <glib.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "commands.h"

namespace vorlane::desktop {

// ---- The main view's bridge ----

// Starts the bridge once per process: `token` is the secret its script sends with every message,
// `commands` the table its calls run from, on a pool of 2 workers per core (at least 4; further calls
// wait in its queue). Answers the reason when the pool cannot be had.
std::expected<void, std::string> start_bridge(std::string token, Commands commands);
// The main view's user content: the bridge's script `shim` in the top frame only, and its message handler.
WebKitUserContentManager* bridge_content(const std::string& shim);
// Holds `view` to the navigation policy, reloading `page` should its main document leave the app all the
// same, and for the main view tells the page the keys the web content leaves unhandled.
void guard_view(WebKitWebView* view, const std::string& page, bool is_main);
// Makes `shell` the target of every call: those held since the view loaded (in arrival order), then every
// later one; set once. Until then a call of a known command waits; an unknown one is refused at once.
void serve_commands(std::shared_ptr<Shell> shell);
// Delivers `payload` (JSON text) to every listener of `event` in the main view, in call order; any thread.
void emit_event(std::string_view event, std::string payload);
// Queues `fn` for the main loop, never running it on the caller's thread; any thread.
void on_main_loop(GSourceFunc fn, gpointer data);

// ---- What the web view hands the shell, judged apart from the views ----

// A JavaScript string as its whole UTF-8 text, NUL characters included; empty for anything else.
std::string js_string(JSCValue* value);

enum class Navigation {
  allow,
  ignore,
  open,  // ignored, and the URL goes to the opener
};
// The fate of a navigation in a window of the app. A link the user activated inside a frame (a message)
// never navigates it: web and mail addresses go to the opener, anything else is ignored. Every other
// navigation stays within the app's origin, apart from a frame's own srcdoc document.
Navigation navigation_policy(std::string_view uri, bool link_in_frame);

// A key press as the page's keydown listeners read it: {"key","code","ctrlKey","shiftKey","altKey",
// "metaKey"}. `keyval` is the key with the modifiers applied, `base_keyval` the same key without them
// (it names `code`), `state` the GdkModifierType. Empty for a modifier key alone or a key without a name.
std::string key_event_json(unsigned keyval, unsigned base_keyval, unsigned state);

}  // namespace vorlane::desktop
