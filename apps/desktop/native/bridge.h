#pragma once
// What the web view hands the shell, read and judged apart from the windows: the bridge's message
// strings, where a navigation may go, and the keys the page is told about.
#include <jsc/jsc.h>

#include <string>
#include <string_view>

namespace vorlane::desktop {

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
