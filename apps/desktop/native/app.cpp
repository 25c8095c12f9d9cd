#include "app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "assets.h"
#include "bridge.h"
#include "opener.h"
#include "shell.h"
#include "shim.h"
#include "windows.h"

namespace vorlane::desktop {

namespace {

[[noreturn]] void fatal(std::string_view text) {
  std::fprintf(stderr, "vorlane: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::_Exit(101);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) fatal("no secure random source");
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string s(b);
  g_free(b);
  return s;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// One job on the worker pool: a command's frame, or a URL for the opener.
struct Job {
  const Command<Shell>* command = nullptr;  // null: open `body` as a URL
  std::string body;                          // the argument object's JSON text, or the URL
  WebKitScriptMessageReply* reply = nullptr;  // null: nobody waits for the answer
  JSCContext* js = nullptr;
  Answer answer;
};

struct Platform {
  AppContext ctx;
  RunOptions opts;
  Commands commands;
  std::shared_ptr<Shell> shell;
  WebKitWebContext* web = nullptr;
  std::map<std::string, GtkWidget*> windows;  // by label; main thread only
  WebKitWebView* main_view = nullptr;
  GThreadPool* pool = nullptr;

  std::mutex events_mu;
  std::vector<std::pair<std::string, std::string>> events;
  bool flush_pending = false;

  bool accelerate = false;  // whether the views composite (hardware OpenGL only)
};

// One per process and never destroyed: worker and core threads may outlive the event loop.
Platform* g = nullptr;
App g_app;

bool view_shows_app(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && is_app_url(uri);
}

// ---- the app's URL scheme -------------------------------------------------------------------

void finish_not_found(WebKitURISchemeRequest* req, const char* what) {
  GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", what);
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

void serve(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!is_app_url(uri)) return finish_not_found(req, uri);
  const char* path = webkit_uri_scheme_request_get_path(req);
  const Asset* asset = find_asset(path ? path : "/");
  if (!asset) return finish_not_found(req, path);

  // Content-Type goes into the same header set: setting the headers replaces them all.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string type(asset->content_type);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  GBytes* bytes;
  std::string nonce;
  if (asset->path.ends_with(".html")) {
    std::string body(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    std::string_view mark = kStyleNoncePlaceholder;
    if (!mark.empty() && body.find(mark) != std::string::npos) {
      nonce = base64(random_bytes(16));
      for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + nonce.size()))
        body.replace(at, mark.size(), nonce);
    }
    bytes = g_bytes_new(body.data(), body.size());
  } else {
    bytes = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
  }
  // Every response, not only the pages: any file of the app opened as a document (an SVG, say) is
  // held to the same policy.
  std::string policy = page_policy(g->ctx.shim_hash, nonce);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- IPC ---------------------------------------------------------------------------------------

void answer(WebKitScriptMessageReply* reply, JSCContext* js, const Answer& a) {
  std::string envelope = a.ok ? R"({"ok":true,"v":)" + a.json + "}" : R"({"ok":false,"e":)" + a.json + "}";
  JSCValue* v = jsc_value_new_string(js, envelope.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Queues `fn` for the main loop. Never runs it on the caller's thread: g_main_context_invoke would, while
// the loop is not running yet (during setup), and then touch the views off the main thread while the
// caller still holds its locks.
void on_main_loop(GSourceFunc fn, gpointer data) { g_idle_add_full(G_PRIORITY_DEFAULT, fn, data, nullptr); }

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
  job->answer = job->command ? run_frame(*job->command, *g->shell, job->body) : open_url(job->body);
  on_main_loop(deliver, job);
}

void start_drag() {
  auto it = g->windows.find("main");
  if (it == g->windows.end() || !g->main_view) return;
  drag_or_maximise(GTK_WINDOW(it->second), GTK_WIDGET(g->main_view));
}

std::string element(JSCValue* array, unsigned i) {
  JSCValue* v = jsc_value_object_get_property_at_index(array, i);
  std::string s = js_string(v);
  g_object_unref(v);
  return s;
}

// Every message of the bridge: [token, kind, name, body]. Runs on the main thread and never waits.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* js = jsc_value_get_context(value);
  // Only the bridge in the main window's top frame, while it shows the app's own pages, is heard.
  if (!view_shows_app(g->main_view) || !jsc_value_is_array(value) ||
      element(value, 0) != g->ctx.token) {
    answer(reply, js, refusal("call refused: it does not come from the application's page"));
    return TRUE;
  }
  std::string kind = element(value, 1);
  std::string name = element(value, 2);
  if (kind == "call") {
    if (name == "app_ready") {
      g_app.reveal();
      answer(reply, js, {true, "null"});
      return TRUE;
    }
    const Command<Shell>* command = nullptr;
    for (const auto& c : g->commands)
      if (c.name == name) command = &c;
    if (!command || !g->shell) {
      answer(reply, js, {false, not_found_text(name)});
      return TRUE;
    }
    auto* job = new Job{command, element(value, 3), webkit_script_message_reply_ref(reply),
                        JSC_CONTEXT(g_object_ref(js)), {}};
    g_thread_pool_push(g->pool, job, nullptr);
  } else if (kind == "open") {
    std::string url = element(value, 3);
    if (!opener_allows(url)) {
      answer(reply, js, refusal("not allowed to open " + url));
      return TRUE;
    }
    auto* job = new Job{nullptr, std::move(url), webkit_script_message_reply_ref(reply),
                        JSC_CONTEXT(g_object_ref(js)), {}};
    g_thread_pool_push(g->pool, job, nullptr);
  } else if (kind == "drag") {
    start_drag();
    answer(reply, js, {true, "null"});
  } else {
    answer(reply, js, refusal("unknown message"));
  }
  return TRUE;
}

// ---- events --------------------------------------------------------------------------------------

gboolean flush_events(gpointer) {
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(g->events_mu);
    batch.swap(g->events);
    g->flush_pending = false;
  }
  if (!view_shows_app(g->main_view)) return G_SOURCE_REMOVE;
  std::string script;
  for (const auto& [event, payload] : batch)
    script += "window.__VL_SHELL_EMIT__ && window.__VL_SHELL_EMIT__(" + json_string(event) + "," + payload + ");\n";
  webkit_web_view_evaluate_javascript(g->main_view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// ---- navigation -----------------------------------------------------------------------------------

void decide(WebKitPolicyDecision* decision, const std::string& uri, bool link_in_frame) {
  switch (navigation_policy(uri, link_in_frame)) {
    case Navigation::allow:
      webkit_policy_decision_use(decision);
      return;
    case Navigation::open:
      g_thread_pool_push(g->pool, new Job{nullptr, uri, nullptr, nullptr, {}}, nullptr);
      break;
    case Navigation::ignore:
      break;
  }
  webkit_policy_decision_ignore(decision);
}

// A navigation action names no frame, and a frame sandboxed without scripts (a message) runs none of the
// page's listeners, so its links reach the shell only here. A link the user activated inside a frame is
// told apart by the focus: the main document's active element is then that frame. Asked in a world of
// the shell's own, out of the page's scripts' reach.
constexpr char kFocusInFrame[] =
    "(() => { const a = document.activeElement;"
    " return a instanceof HTMLIFrameElement || a instanceof HTMLFrameElement; })()";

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
    webkit_web_view_evaluate_javascript(view, kFocusInFrame, -1, "vorlane-shell", nullptr, nullptr, on_focus_known,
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

// A key pressed while the focus is inside a message reaches none of the page's listeners (WebKit runs no
// listener on the document of a frame that may not run scripts). Every key the web content leaves
// unhandled comes back through the window (this handler runs after WebKit's, which takes each key first)
// and is told to the page, whose message frame passes on those that came while it held the focus.
gboolean on_unhandled_key(GtkWidget*, GdkEventKey* e, gpointer) {
  guint base = e->keyval;
  gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()), e->hardware_keycode,
                                      GdkModifierType(0), e->group, &base, nullptr, nullptr, nullptr);
  std::string payload = key_event_json(e->keyval, base, e->state);
  if (!payload.empty()) g_app.emit("keydown", std::move(payload));
  return FALSE;
}

// ---- windows ---------------------------------------------------------------------------------------

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* win = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(win)) gtk_widget_destroy(win);
}

void on_window_destroy(GtkWidget* win, gpointer) {
  for (auto it = g->windows.begin(); it != g->windows.end(); ++it) {
    if (it->second != win) continue;
    if (it->first == "main") g->main_view = nullptr;
    g->windows.erase(it);
    break;
  }
  // The last window closed ends the application.
  if (g->windows.empty()) gtk_main_quit();
}

void build_window(const WindowEntry& e) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), e.title.c_str());
  gtk_window_set_role(GTK_WINDOW(win), e.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), e.width, e.height);
  GdkGeometry geometry{};
  geometry.min_width = e.min_width;
  geometry.min_height = e.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (e.centred) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(win), e.resizable);

  // Only the main window gets the bridge and the message handler; the splash is granted nothing.
  const bool is_main = e.label == "main";
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (is_main) {
    WebKitUserScript* script = webkit_user_script_new(
        g->ctx.shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::vorlane", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vorlane", nullptr);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g->web, "user-content-manager",
                                            content, "is-controlled-by-automation",
                                            (g->opts.automation && is_main) ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!g->accelerate)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  std::string uri = std::string(kOrigin) + "/" + e.page;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), g_strdup(uri.c_str()),
                        [](gpointer page, GClosure*) { g_free(page); }, GConnectFlags(0));
  if (is_main) g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_unhandled_key), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  frame_window(GTK_WINDOW(win), GTK_WIDGET(view));
  track_presses(GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  g->windows[e.label] = win;
  if (is_main) g->main_view = view;
  webkit_web_view_load_uri(view, uri.c_str());
  if (e.visible) gtk_widget_show(win);
}

// ---- automation --------------------------------------------------------------------------------------

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
  // A session may begin while the profile still opens: the main view comes with the end of setup.
  while (!g->main_view) g_main_context_iteration(nullptr, TRUE);
  return g->main_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vorlane");
  webkit_application_info_set_version(info, 0, 1, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

gboolean on_terminate(gpointer) {
  // Close every window: the last one to go ends the loop.
  std::vector<GtkWidget*> all;
  for (auto& [label, win] : g->windows) all.push_back(win);
  for (GtkWidget* w : all) gtk_widget_destroy(w);
  if (all.empty()) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// A later start on the same profile asks for the window: the one shown (main once revealed, else the splash).
void raise_shown() {
  for (const char* label : {"main", "splash"}) {
    auto it = g->windows.find(label);
    if (it != g->windows.end() && gtk_widget_get_visible(it->second)) return present_now(GTK_WINDOW(it->second));
  }
}

// The profile cannot be opened: the line on stderr, the same text in a dialog, then status 101.
[[noreturn]] void fail_profile(const std::string& text) {
  std::fprintf(stderr, "vorlane: %s\n", text.c_str());
  std::fflush(stderr);
  GtkWindow* parent = nullptr;
  if (auto it = g->windows.find("splash"); it != g->windows.end()) parent = GTK_WINDOW(it->second);
  GtkWidget* dialog = error_dialog(parent, text);
  gtk_dialog_run(GTK_DIALOG(dialog));
  std::_Exit(101);
}

gboolean on_reveal_timer(gpointer) {
  g_app.reveal();
  return G_SOURCE_REMOVE;
}

// The default window icon: 32x32 RGBA, a light V on the splash's night blue.
GdkPixbuf* window_icon() {
  static guint8 pixels[32 * 32 * 4];
  auto to_segment = [](double px, double py, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
  };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      guint8* p = pixels + (y * 32 + x) * 4;
      double cx = x + 0.5, cy = y + 0.5;
      double ex = std::max({6.0 - cx, cx - 26.0, 0.0}), ey = std::max({6.0 - cy, cy - 26.0, 0.0});
      bool inside = std::hypot(ex, ey) <= 6.0;
      double d = std::min(to_segment(cx, cy, 9, 9, 16, 24), to_segment(cx, cy, 23, 9, 16, 24));
      bool stroke = d <= 1.8;
      p[0] = stroke ? 0xe8 : 0x0a;
      p[1] = stroke ? 0xec : 0x0f;
      p[2] = stroke ? 0xf5 : 0x1f;
      p[3] = inside ? 0xff : 0x00;
    }
  }
  return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
}

// Builds the application context on a thread with an 8 MiB stack.
AppContext create_context_on_big_stack() {
  struct Out {
    AppContext ctx;
    std::string failure;
    bool ok = false;
  } out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* o = static_cast<Out*>(p);
        try {
          o->ctx = create_context();
          o->ok = true;
        } catch (const std::exception& e) {
          o->failure = e.what();
        } catch (...) {
          o->failure = "unknown failure";
        }
        return nullptr;
      },
      &out);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("failed to create a thread with an 8 MiB stack");
  pthread_join(thread, nullptr);
  if (!out.ok) fatal("the application context failed during creation: " + out.failure);
  return std::move(out.ctx);
}

}  // namespace

AppContext create_context() {
  AppContext c;
  c.token = hex(random_bytes(16));
  c.shim = shim_source(c.token);
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(c.shim.data()), static_cast<gssize>(c.shim.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  c.shim_hash = "sha256-" + base64({reinterpret_cast<const char*>(digest), len});
  return c;
}

void App::emit(std::string_view event, std::string payload) {
  std::lock_guard lock(g->events_mu);
  g->events.emplace_back(std::string(event), std::move(payload));
  if (!g->flush_pending) {
    g->flush_pending = true;
    on_main_loop(flush_events, nullptr);
  }
}

void App::reveal() {
  if (auto it = g->windows.find("main"); it != g->windows.end()) {
    gtk_widget_show(it->second);
    gtk_window_present(GTK_WINDOW(it->second));
  }
  if (auto it = g->windows.find("splash"); it != g->windows.end()) gtk_widget_destroy(it->second);
}

std::string App::data_dir() const {
  return std::string(g_get_user_data_dir()) + "/" + std::string(kAppId);
}

int run(int argc, char** argv, Setup setup, Commands commands) {
  RunOptions opts;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") opts.automation = true;

  AppContext ctx = create_context_on_big_stack();

  g_set_prgname(std::string(kPackageName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(&argc, &argv)) fatal("error while building Vorlane: cannot open the display");
  gtk_window_set_default_icon(window_icon());
  ProfileClaim claim = claim_profile(g_app.data_dir(), raise_shown);
  if (claim.state == Claim::raised) std::_Exit(0);
  g = new Platform{std::move(ctx), opts, std::move(commands), {}, nullptr, {}, nullptr, nullptr, {}, {}, false};
  if (claim.state == Claim::in_use) fail_profile(claim.error);
  g->accelerate = hardware_gl();
  GError* err = nullptr;
  // Bounded: calls beyond it wait in the pool's queue (a burst of thousands of calls in flight used to
  // start a thread for each).
  const int workers = static_cast<int>(std::max(4u, 2 * g_get_num_processors()));
  g->pool = g_thread_pool_new(work, nullptr, workers, FALSE, &err);
  if (!g->pool) fatal(std::string("error while building Vorlane: ") + (err ? err->message : "no thread pool"));

  // Nothing of the pages' is kept on disk: the shell's pages use no web storage.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  g->web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(g->web, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  serve_media(g->web);
  if (opts.automation) {
    webkit_web_context_set_automation_allowed(g->web, TRUE);
    g_signal_connect(g->web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  // Setup: splash first (opening the profile may take long), then the shell, then the hidden main window.
  if (g->ctx.config.windows.empty()) fatal("no window config");
  WindowEntry main_entry = g->ctx.config.windows.front();
  WindowEntry splash_entry = main_entry;
  splash_entry.label = "splash";
  splash_entry.page = "splash.html";
  splash_entry.visible = true;
  build_window(splash_entry);
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  g_unix_signal_add(SIGINT, on_terminate, nullptr);
  // The profile opens on a thread of its own so that the splash page loads and paints meanwhile; the
  // rest of setup (the shell, the main window, the reveal timer) follows on the main loop, in order.
  struct Opened {
    Setup setup;
    WindowEntry main_entry;
    std::expected<std::shared_ptr<Shell>, std::string> shell;
  };
  auto* opened = new Opened{std::move(setup), main_entry, std::unexpected(std::string())};
  try {
    std::thread([opened] {
      opened->shell = opened->setup(g_app);
      on_main_loop(
          [](gpointer data) -> gboolean {
            std::unique_ptr<Opened> o(static_cast<Opened*>(data));
            if (!o->shell) fail_profile(o->shell.error());
            g->shell = std::move(*o->shell);
            build_window(o->main_entry);
            g_timeout_add_seconds(10, on_reveal_timer, nullptr);
            return G_SOURCE_REMOVE;
          },
          opened);
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn the setup thread: ") + e.what());
  }

  gtk_main();

  release_profile(claim);
  // Exit: stop the cores on a thread of their own and wait for them at most 2 s.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  try {
    std::thread([shell = g->shell, stopped] {
      if (shell) shell->stop_cores();
      stopped->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn the exit thread: ") + e.what());
  }
  done.wait_for(std::chrono::seconds(2));
  std::fflush(nullptr);
  // Threads still running (late cores, forwarders, workers) are not waited for.
  std::_Exit(0);
}

}  // namespace vorlane::desktop
