#include "bridge.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "config.h"
#include "opener.h"
#include "shell.h"
#include "types/json.h"
#include "windows.h"

namespace vorlane::desktop {

std::string js_string(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  // jsc_value_to_string would end the text at its first NUL: "get_setting\0junk" would read as get_setting.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

Navigation navigation_policy(std::string_view uri, bool link_in_frame) {
  if (link_in_frame) {
    for (std::string_view scheme : {"http://", "https://", "mailto:"})
      if (uri.starts_with(scheme)) return Navigation::open;
    return Navigation::ignore;
  }
  return is_app_url(uri) || uri == "about:srcdoc" ? Navigation::allow : Navigation::ignore;
}

namespace {

struct KeyDown {
  std::string key, code;
  bool ctrl_key = false, shift_key = false, alt_key = false, meta_key = false;
  static constexpr auto fields() {
    return std::tuple{field("key", &KeyDown::key),          field("code", &KeyDown::code),
                      field("ctrlKey", &KeyDown::ctrl_key), field("shiftKey", &KeyDown::shift_key),
                      field("altKey", &KeyDown::alt_key),   field("metaKey", &KeyDown::meta_key)};
  }
};

// The names of the keys that type no character; modifier keys alone are left out.
std::string_view named_key(unsigned keyval) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {GDK_KEY_Return, "Enter"},       {GDK_KEY_KP_Enter, "Enter"},    {GDK_KEY_ISO_Enter, "Enter"},
      {GDK_KEY_Escape, "Escape"},      {GDK_KEY_Tab, "Tab"},           {GDK_KEY_ISO_Left_Tab, "Tab"},
      {GDK_KEY_BackSpace, "Backspace"}, {GDK_KEY_Delete, "Delete"},    {GDK_KEY_KP_Delete, "Delete"},
      {GDK_KEY_Up, "ArrowUp"},         {GDK_KEY_KP_Up, "ArrowUp"},     {GDK_KEY_Down, "ArrowDown"},
      {GDK_KEY_KP_Down, "ArrowDown"},  {GDK_KEY_Left, "ArrowLeft"},    {GDK_KEY_KP_Left, "ArrowLeft"},
      {GDK_KEY_Right, "ArrowRight"},   {GDK_KEY_KP_Right, "ArrowRight"}, {GDK_KEY_Home, "Home"},
      {GDK_KEY_End, "End"},            {GDK_KEY_Page_Up, "PageUp"},    {GDK_KEY_Page_Down, "PageDown"},
      {GDK_KEY_Insert, "Insert"},
  };
  for (const auto& [k, name] : kNames)
    if (k == keyval) return name;
  return {};
}

}  // namespace

std::string key_event_json(unsigned keyval, unsigned base_keyval, unsigned state) {
  KeyDown e;
  if (auto name = named_key(keyval); !name.empty()) {
    e.key = name;
  } else if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) {
    e.key = "F" + std::to_string(keyval - GDK_KEY_F1 + 1);
  } else if (gunichar c = gdk_keyval_to_unicode(keyval); c >= 0x20 && c != 0x7f) {
    char utf8[8];
    e.key.assign(utf8, static_cast<size_t>(g_unichar_to_utf8(c, utf8)));
  } else {
    return {};
  }
  // The page reads `code` only to tell the digit keys apart under a modifier.
  const gunichar base = gdk_keyval_to_unicode(base_keyval);
  if (base >= '0' && base <= '9') e.code = std::string("Digit") + static_cast<char>(base);
  else if (base >= 'a' && base <= 'z') e.code = std::string("Key") + static_cast<char>(base - 'a' + 'A');
  e.ctrl_key = state & GDK_CONTROL_MASK;
  e.shift_key = state & GDK_SHIFT_MASK;
  e.alt_key = state & GDK_MOD1_MASK;
  e.meta_key = state & (GDK_META_MASK | GDK_SUPER_MASK);
  return to_json(e);
}

// ---- The main view's bridge ----------------------------------------------------------------------

namespace {

// One job on the worker pool: a command's frame, or a URL for the opener.
struct Job {
  const Command<Shell>* command = nullptr;  // null: open `body` as a URL
  std::string body;                          // the argument object's JSON text, or the URL
  WebKitScriptMessageReply* reply = nullptr;  // null: nobody waits for the answer
  JSCContext* js = nullptr;
  Answer answer;
};

struct Bridge {
  std::string token;
  Commands commands;
  std::shared_ptr<Shell> shell;  // set on the main thread before any call is handed to a worker
  GThreadPool* pool = nullptr;
  // Calls that came while the profile was still opening, in arrival order (main thread only).
  std::vector<Job*> held;

  std::mutex events_mu;
  std::vector<std::pair<std::string, std::string>> events;
  bool flush_pending = false;
};

// One per process and never destroyed: workers and core threads may outlive the event loop.
Bridge& bridge() {
  static auto* b = new Bridge;
  return *b;
}

bool view_shows_app(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && is_app_url(uri);
}

// ---- IPC

void answer(WebKitScriptMessageReply* reply, JSCContext* js, const Answer& a) {
  std::string envelope = a.ok ? R"({"ok":true,"v":)" + a.json + "}" : R"({"ok":false,"e":)" + a.json + "}";
  JSCValue* v = jsc_value_new_string(js, envelope.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

Answer refusal(std::string_view text) { return {false, json_string(std::string(text))}; }

gboolean deliver(gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (job->reply) {
    answer(job->reply, job->js, job->answer);
    webkit_script_message_reply_unref(job->reply);
    g_object_unref(job->js);
  }
  delete job;
  return G_SOURCE_REMOVE;
}

Answer open_url(const std::string& url) {
  auto opened = open_uri(url);
  if (!opened) return {false, opened.error().to_json()};
  return {true, "null"};
}

void work(gpointer data, gpointer) {
  auto* job = static_cast<Job*>(data);
  job->answer = job->command ? run_frame(*job->command, *bridge().shell, job->body) : open_url(job->body);
  on_main_loop(deliver, job);
}

void start_drag() {
  GtkWindow* main = find_window("main");
  WebKitWebView* view = main_view();
  if (!main || !view) return;
  drag_or_maximise(main, GTK_WIDGET(view));
}

std::string element(JSCValue* array, unsigned i) {
  JSCValue* v = jsc_value_object_get_property_at_index(array, i);
  std::string s = js_string(v);
  g_object_unref(v);
  return s;
}

// Every message of the bridge: [token, kind, name, body]. Runs on the main thread and never waits.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Bridge& b = bridge();
  JSCContext* js = jsc_value_get_context(value);
  // Only the bridge in the main window's top frame, while it shows the app's own pages, is heard.
  if (!view_shows_app(main_view()) || !jsc_value_is_array(value) || element(value, 0) != b.token) {
    answer(reply, js, refusal("call refused: it does not come from the application's page"));
    return TRUE;
  }
  std::string kind = element(value, 1);
  std::string name = element(value, 2);
  std::string body = element(value, 3);
  if (body.size() > kMaxMessageBytes) {
    answer(reply, js, refusal(message_too_large_text()));
    return TRUE;
  }
  if (kind == "call") {
    if (name == kAppReady) {
      reveal(kAppReady);
      answer(reply, js, {true, "null"});
      return TRUE;
    }
    const Command<Shell>* command = nullptr;
    for (const auto& c : b.commands)
      if (c.name == name) command = &c;
    if (!command) {
      answer(reply, js, {false, not_found_text(name)});
      return TRUE;
    }
    auto* job = new Job{command, std::move(body), webkit_script_message_reply_ref(reply),
                        JSC_CONTEXT(g_object_ref(js)), {}};
    // The page loads while the profile opens: its first calls wait for the shell rather than fail.
    if (b.shell)
      g_thread_pool_push(b.pool, job, nullptr);
    else
      b.held.push_back(job);
  } else if (kind == "open") {
    std::string url = std::move(body);
    if (!opener_allows(url)) {
      answer(reply, js, refusal("not allowed to open " + url));
      return TRUE;
    }
    auto* job = new Job{nullptr, std::move(url), webkit_script_message_reply_ref(reply),
                        JSC_CONTEXT(g_object_ref(js)), {}};
    g_thread_pool_push(b.pool, job, nullptr);
  } else if (kind == "drag") {
    start_drag();
    answer(reply, js, {true, "null"});
  } else {
    answer(reply, js, refusal("unknown message"));
  }
  return TRUE;
}

// ---- Events

gboolean flush_events(gpointer) {
  Bridge& b = bridge();
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(b.events_mu);
    batch.swap(b.events);
    b.flush_pending = false;
  }
  WebKitWebView* view = main_view();
  if (!view_shows_app(view)) return G_SOURCE_REMOVE;
  std::string script;
  for (const auto& [event, payload] : batch)
    script += "window.__VL_SHELL_EMIT__ && window.__VL_SHELL_EMIT__(" + json_string(event) + "," + payload + ");\n";
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// ---- Navigation

void decide(WebKitPolicyDecision* decision, const std::string& uri, bool link_in_frame) {
  switch (navigation_policy(uri, link_in_frame)) {
    case Navigation::allow:
      webkit_policy_decision_use(decision);
      return;
    case Navigation::open:
      g_thread_pool_push(bridge().pool, new Job{nullptr, uri, nullptr, nullptr, {}}, nullptr);
      break;
    case Navigation::ignore:
      break;
  }
  webkit_policy_decision_ignore(decision);
}

// A navigation action names no frame, and a frame sandboxed without scripts (a message) runs none of the
// page's listeners, so its links reach the shell only here. A link the user activated inside a frame is
// told apart by where the click fell, else (a link activated from the keyboard) by the focus: the main
// document's active element is then that frame. The focus alone missed clicks while the page re-rendered
// and moved it. Asked in a world of the shell's own, out of the page's scripts' reach.
std::string in_frame_script(std::optional<std::pair<double, double>> press) {
  std::string js =
      "(() => { const isFrame = (e) => e instanceof HTMLIFrameElement || e instanceof HTMLFrameElement;"
      " if (isFrame(document.activeElement)) return true;";
  if (press) {
    char at[96];
    std::snprintf(at, sizeof at, " return isFrame(document.elementFromPoint(%.1f, %.1f));",
                  press->first, press->second);
    js += at;
  } else {
    js += " return false;";
  }
  return js + " })()";
}

struct HeldNavigation {
  WebKitPolicyDecision* decision;
  std::string uri;
};

void on_focus_known(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HeldNavigation> held(static_cast<HeldNavigation*>(data));
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  const bool in_frame = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  decide(held->decision, held->uri, in_frame);
  g_object_unref(held->decision);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action)) {
    // A link's navigation follows its click at once; a press older than this is another click's.
    constexpr gint64 kClickAge = 3'000'000;
    const std::string js = in_frame_script(recent_press(GTK_WIDGET(view), kClickAge));
    webkit_web_view_evaluate_javascript(view, js.c_str(), -1, "vorlane-shell", nullptr, nullptr, on_focus_known,
                                        new HeldNavigation{WEBKIT_POLICY_DECISION(g_object_ref(decision)), uri});
    return TRUE;
  }
  decide(decision, uri, false);
  return TRUE;
}

// The policy lets about:srcdoc through for frames and cannot tell the main frame's own from theirs: a
// window whose main document leaves the app's origin all the same loads its page again rather than stay
// blank without the bridge.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer page) {
  if (event == WEBKIT_LOAD_COMMITTED && !view_shows_app(view))
    webkit_web_view_load_uri(view, static_cast<const char*>(page));
}

// ---- Keys

// A key pressed while the focus is inside a message reaches none of the page's listeners (WebKit runs no
// listener on the document of a frame that may not run scripts). Every key the web content leaves
// unhandled comes back through the window (this handler runs after WebKit's, which takes each key first)
// and is told to the page, whose message frame passes on those that came while it held the focus.
gboolean on_unhandled_key(GtkWidget*, GdkEventKey* e, gpointer) {
  guint base = e->keyval;
  gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()), e->hardware_keycode,
                                      GdkModifierType(0), e->group, &base, nullptr, nullptr, nullptr);
  std::string payload = key_event_json(e->keyval, base, e->state);
  if (!payload.empty()) emit_event("keydown", std::move(payload));
  return FALSE;
}

}  // namespace

std::expected<void, std::string> start_bridge(std::string token, Commands commands) {
  Bridge& b = bridge();
  b.token = std::move(token);
  b.commands = std::move(commands);
  // Bounded: calls beyond it wait in the pool's queue (a burst of thousands of calls in flight used to
  // start a thread for each).
  const int workers = static_cast<int>(std::max(4u, 2 * g_get_num_processors()));
  GError* err = nullptr;
  b.pool = g_thread_pool_new(work, nullptr, workers, FALSE, &err);
  if (b.pool) return {};
  std::string why = err ? err->message : "no thread pool";
  g_clear_error(&err);
  return std::unexpected(why);
}

WebKitUserContentManager* bridge_content(const std::string& shim) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::vorlane", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vorlane", nullptr);
  return content;
}

void guard_view(WebKitWebView* view, const std::string& page, bool is_main) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), g_strdup(page.c_str()),
                        [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
  if (is_main) g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_unhandled_key), nullptr);
}

void serve_commands(std::shared_ptr<Shell> shell) {
  Bridge& b = bridge();
  b.shell = std::move(shell);
  for (Job* job : b.held) g_thread_pool_push(b.pool, job, nullptr);
  b.held.clear();
}

void emit_event(std::string_view event, std::string payload) {
  Bridge& b = bridge();
  std::lock_guard lock(b.events_mu);
  b.events.emplace_back(std::string(event), std::move(payload));
  if (!b.flush_pending) {
    b.flush_pending = true;
    on_main_loop(flush_events, nullptr);
  }
}

// Never runs `fn` on the caller's thread: g_main_context_invoke would, while the loop is not running yet
// (during setup), and then touch the views off the main thread while the caller still holds its locks.
void on_main_loop(GSourceFunc fn, gpointer data) { g_idle_add_full(G_PRIORITY_DEFAULT, fn, data, nullptr); }

}  // namespace vorlane::desktop
