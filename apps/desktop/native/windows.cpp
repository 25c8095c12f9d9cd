#include "windows.h"

#include <epoxy/gl.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "assets.h"
#include "config.h"
#include "media_data.h"
#include "secret.h"

namespace vorlane::desktop {

namespace {

// A start while the owner exits waits this long for the lock: the owner gives its cores up to 2 s.
constexpr auto kLockWait = std::chrono::seconds(5);

// Takes the folder's lock, waiting for an owner that is exiting. Answers the descriptor or an error text.
std::expected<int, std::string> lock_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / "lock";
  // Close-on-exec: the web processes and the opener's children must not keep the lock after we end.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot lock the profile " + path.string() + ": " + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected("cannot lock the profile " + path.string() + ": " + why);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      return std::unexpected("the profile in " + dir.string() + " is open in another Vorlane");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fd;
}

// The window buttons: 18 px each (14 + padding + border), 3 px apart, 6 px from the corner: 66 px of the 80.
constexpr int kButtonGap = 3;
constexpr int kButtonMargin = 6;

struct Press {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = GDK_CURRENT_TIME;
  bool double_click = false;
  double x = 0, y = 0;  // in the view
  gint64 at = 0;        // monotonic clock, microseconds
};

gboolean on_press(GtkWidget* view, GdkEventButton* e, gpointer) {
  auto* p = static_cast<Press*>(g_object_get_data(G_OBJECT(view), "vl-press"));
  if (e->type == GDK_2BUTTON_PRESS) {
    p->double_click = true;
  } else if (e->type == GDK_BUTTON_PRESS) {
    *p = {e->button, e->x_root, e->y_root, e->time, false, e->x, e->y, g_get_monotonic_time()};
  }
  return FALSE;  // the page still gets every press
}

void toggle_maximised(GtkWindow* win) {
  if (gtk_window_is_maximized(win))
    gtk_window_unmaximize(win);
  else
    gtk_window_maximize(win);
}

GtkWidget* window_button(GtkWindow* win, const char* icon, const char* tip, void (*act)(GtkWindow*)) {
  GtkWidget* b = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_widget_set_tooltip_text(b, tip);
  gtk_widget_set_can_focus(b, FALSE);  // the keyboard belongs to the page
  gtk_style_context_add_class(gtk_widget_get_style_context(b), "vl-window-button");
  g_object_set_data(G_OBJECT(b), "vl-act", reinterpret_cast<gpointer>(act));
  g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* self, gpointer w) {
                     auto fn = reinterpret_cast<void (*)(GtkWindow*)>(g_object_get_data(G_OBJECT(self), "vl-act"));
                     fn(GTK_WINDOW(w));
                   }), win);
  return b;
}

void install_button_style() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "button.vl-window-button { min-width: 14px; min-height: 14px; padding: 1px;"
                                  " margin: 0; border-radius: 50%; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Puts `content` into `win` reaching the top edge: client-side decoration with an empty title bar (GTK
// keeps the resize edges) and the close, minimise and maximise buttons over the page's top-left corner.
void frame_window(GtkWindow* win, GtkWidget* content) {
  install_button_style();
  // A title bar that is never shown: GTK draws the frame itself, without the window manager's bar.
  gtk_window_set_titlebar(win, gtk_event_box_new());
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kButtonGap);
  gtk_container_add(GTK_CONTAINER(buttons), window_button(win, "window-close-symbolic", "Close",
                                                          [](GtkWindow* w) { gtk_window_close(w); }));
  gtk_container_add(GTK_CONTAINER(buttons), window_button(win, "window-minimize-symbolic", "Minimise",
                                                          [](GtkWindow* w) { gtk_window_iconify(w); }));
  gtk_container_add(GTK_CONTAINER(buttons),
                    window_button(win, "window-maximize-symbolic", "Maximise", toggle_maximised));
  // Inside the 80 x 48 px the page keeps free at the top of its left rail.
  gtk_widget_set_halign(buttons, GTK_ALIGN_START);
  gtk_widget_set_valign(buttons, GTK_ALIGN_START);
  gtk_widget_set_margin_start(buttons, kButtonMargin);
  gtk_widget_set_margin_top(buttons, kButtonMargin);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
  gtk_widget_show_all(buttons);
  gtk_widget_show(overlay);
  gtk_container_add(GTK_CONTAINER(win), overlay);
}

// Remembers the mouse presses on `view`, for `drag_or_maximise`.
void track_presses(GtkWidget* view) {
  g_object_set_data_full(G_OBJECT(view), "vl-press", new Press{}, [](gpointer p) { delete static_cast<Press*>(p); });
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
}

// The windows by label, and the main one's view. Main thread only; never destroyed, like the rest of the
// shell's state (the process ends with _Exit).
struct Registry {
  std::map<std::string, GtkWidget*, std::less<>> windows;
  WebKitWebView* main_view = nullptr;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// WebKit's own compositing policy when `accelerate`, else never.
void composite(WebKitWebView* view, bool accelerate) {
  static const WebKitHardwareAccelerationPolicy kDefault = [] {
    WebKitSettings* fresh = webkit_settings_new();
    auto policy = webkit_settings_get_hardware_acceleration_policy(fresh);
    g_object_unref(fresh);
    return policy;
  }();
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   accelerate ? kDefault : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

/** The web view inside a window's frame, if any. */
GtkWidget* find_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

void on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* win = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(win)) gtk_widget_destroy(win);
}

void on_window_destroy(GtkWidget* win, gpointer) {
  auto& r = registry();
  for (auto it = r.windows.begin(); it != r.windows.end(); ++it) {
    if (it->second != win) continue;
    if (it->first == "main") r.main_view = nullptr;
    r.windows.erase(it);
    break;
  }
  // The last window closed ends the application.
  if (r.windows.empty()) gtk_main_quit();
}

}  // namespace

std::string instance_name(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  if (ec) canonical = dir.lexically_normal();
  return std::string(kAppId) + ".p" + hex(sha256(canonical.string())).substr(0, 16);
}

ProfileClaim claim_profile(const std::filesystem::path& dir, std::function<void()> on_activate) {
  ProfileClaim claim;
  const std::string name = instance_name(dir);
  GApplication* app = G_APPLICATION(gtk_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  auto* fn = new std::function<void()>(std::move(on_activate));
  g_signal_connect_data(app, "activate", G_CALLBACK(+[](GApplication*, gpointer f) {
                          (*static_cast<std::function<void()>*>(f))();
                        }), fn, [](gpointer f, GClosure*) { delete static_cast<std::function<void()>*>(f); },
                        GConnectFlags(0));
  // Without a session bus registration succeeds as a lone instance; the lock below still holds.
  if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
    g_application_activate(app);
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_object_unref(app);
    claim.state = Claim::raised;
    return claim;
  }
  claim.app = app;
  auto fd = lock_folder(dir);
  if (!fd) {
    claim.state = Claim::in_use;
    claim.error = fd.error();
    return claim;
  }
  claim.lock_fd = *fd;
  return claim;
}

void release_profile(ProfileClaim& claim) {
  if (!claim.app) return;
  if (GDBusConnection* bus = g_application_get_dbus_connection(claim.app)) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", g_application_get_application_id(claim.app)), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
}

void present_now(GtkWindow* win) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
  if (gw && GDK_IS_X11_WINDOW(gw))
    gtk_window_present_with_time(win, gdk_x11_get_server_time(gw));
  else
    gtk_window_present(win);
}

void drag_or_maximise(GtkWindow* win, GtkWidget* view) {
  auto* p = static_cast<Press*>(g_object_get_data(G_OBJECT(view), "vl-press"));
  if (p && p->double_click) {
    p->double_click = false;
    toggle_maximised(win);
    return;
  }
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* gdk_win = gtk_widget_get_window(view);
  if (!pointer || !gdk_win) return;
  // The request comes a round trip after the press. When the button is up by then (a quick click, a busy
  // machine), a drag begun now would hold the pointer until the next click, swallowing it.
  const guint button = p && p->button ? p->button : 1;
  GdkModifierType held = GdkModifierType(0);
  gdk_window_get_device_position(gdk_win, pointer, nullptr, nullptr, &held);
  if (button > 5 || !(held & (GDK_BUTTON1_MASK << (button - 1)))) return;
  if (p && p->button) {
    gtk_window_begin_move_drag(win, static_cast<gint>(p->button), static_cast<gint>(p->x_root),
                               static_cast<gint>(p->y_root), p->time);
    return;
  }
  // No press seen (input the view did not get as a GTK event): the pointer's place now.
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
}

void build_window(const WindowEntry& e, const ViewSetup& setup, WebKitUserContentManager* content,
                  const std::function<void(WebKitWebView*)>& connect) {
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

  const bool is_main = e.label == "main";
  if (!content) content = webkit_user_content_manager_new();
  auto& r = registry();
  // The app's views share one web process: a later view does not wait for a second one to start. Each
  // keeps its own content manager, so only the view given the bridge can post to it. A related view takes
  // its context and automation from the first; under automation the splash is driven too (nothing drives it).
  WebKitWebView* related = nullptr;
  for (auto& [label, other] : r.windows)
    if (GtkWidget* v = find_view(other)) related = WEBKIT_WEB_VIEW(v);
  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.web,
                                                      "user-content-manager", content, "is-controlled-by-automation",
                                                      setup.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  composite(view, setup.accelerate);
  connect(view);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  frame_window(GTK_WINDOW(win), GTK_WIDGET(view));
  track_presses(GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  r.windows[e.label] = win;
  if (is_main) r.main_view = view;
  webkit_web_view_load_uri(view, page_url(e.page).c_str());
  if (e.visible) gtk_widget_show(win);
}

GtkWindow* find_window(std::string_view label) {
  auto& r = registry();
  auto it = r.windows.find(label);
  return it == r.windows.end() ? nullptr : GTK_WINDOW(it->second);
}

WebKitWebView* main_view() { return registry().main_view; }

void composite_windows(bool accelerate) {
  for (auto& [label, win] : registry().windows)
    if (GtkWidget* view = find_view(win)) composite(WEBKIT_WEB_VIEW(view), accelerate);
}

namespace {
struct Reveals {
  std::mutex mu;
  std::vector<std::string> by;
};
Reveals& reveal_log() {
  static auto* r = new Reveals;
  return *r;
}
}  // namespace

std::vector<std::string> reveals() {
  auto& r = reveal_log();
  std::lock_guard lock(r.mu);
  return r.by;
}

void reveal(std::string_view by) {
  bool first;
  {
    auto& r = reveal_log();
    std::lock_guard lock(r.mu);
    first = r.by.empty();
    r.by.emplace_back(by);
  }
  // Only the first ask shows main: a later one (the timer after app_ready, or the other way round) would
  // raise it over whatever the user has put on top since.
  if (!first) return;
  if (GtkWindow* main = find_window("main")) {
    gtk_widget_show(GTK_WIDGET(main));
    gtk_window_present(main);
  }
  if (GtkWindow* splash = find_window("splash")) {
    // The splash's page (and its video) goes with its view; the web process it shares with main stays.
    gtk_widget_destroy(GTK_WIDGET(splash));
  }
}

void raise_shown() {
  for (const char* label : {"main", "splash"}) {
    GtkWindow* win = find_window(label);
    if (win && gtk_widget_get_visible(GTK_WIDGET(win))) return present_now(win);
  }
}

void close_windows() {
  std::vector<GtkWidget*> all;
  for (auto& [label, win] : registry().windows) all.push_back(win);
  for (GtkWidget* w : all) gtk_widget_destroy(w);
  if (all.empty()) gtk_main_quit();
}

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

std::optional<std::pair<double, double>> recent_press(GtkWidget* view, gint64 max_age_us) {
  auto* p = static_cast<Press*>(g_object_get_data(G_OBJECT(view), "vl-press"));
  if (!p || !p->at || g_get_monotonic_time() - p->at > max_age_us) return std::nullopt;
  return std::pair{p->x, p->y};
}

GtkWidget* error_dialog(GtkWindow* parent, std::string_view text) {
  GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_ERROR,
                                        GTK_BUTTONS_CLOSE, "Vorlane cannot open its profile");
  std::string detail(text);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(d), std::string(kProductName).c_str());
  gtk_window_set_role(GTK_WINDOW(d), "error");
  gtk_window_set_position(GTK_WINDOW(d), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  return d;
}

void serve_media(WebKitWebContext* web) {
  std::vector<MediaFile> media;
  for (const EmbeddedFile* f = kEmbeddedFiles; f->path; ++f) {
    std::string_view type = content_type_for(f->path);
    if (type.starts_with("video/") || type.starts_with("audio/"))
      media.push_back({f->path, f->begin, static_cast<gsize>(f->end - f->begin)});
  }
  media.push_back({nullptr, nullptr, 0});
  webkit_web_context_set_web_extensions_directory(web, VL_WEBEXT_DIR);
  webkit_web_context_set_web_extensions_initialization_user_data(web, media_to_variant(media.data()));
}

bool software_renderer(std::string_view gl_renderer) {
  std::string r(gl_renderer);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view soft : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe"})
    if (r.find(soft) != std::string::npos) return true;
  return r.empty();
}

std::string gl_renderer() {
  GdkWindowAttr attr{};
  attr.window_type = GDK_WINDOW_TOPLEVEL;
  attr.wclass = GDK_INPUT_OUTPUT;
  attr.width = attr.height = 1;
  GdkWindow* probe = gdk_window_new(nullptr, &attr, 0);
  if (!probe) return {};
  std::string name;
  if (GdkGLContext* gl = gdk_window_create_gl_context(probe, nullptr)) {
    if (gdk_gl_context_realize(gl, nullptr)) {
      gdk_gl_context_make_current(gl);
      if (const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = r;
      gdk_gl_context_clear_current();
    }
    g_object_unref(gl);
  }
  gdk_window_destroy(probe);
  return name;
}

bool hardware_gl(std::string_view gl_renderer) { return !software_renderer(gl_renderer); }

std::string gl_renderer_key() {
  std::string boot;
  if (gchar* text = nullptr; g_file_get_contents("/proc/sys/kernel/random/boot_id", &text, nullptr, nullptr)) {
    boot = g_strstrip(text);
    g_free(text);
  }
  if (boot.empty()) return {};
  std::string key = "boot=" + boot + "\n";
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "GDK_BACKEND", "LIBGL_ALWAYS_SOFTWARE",
                           "GALLIUM_DRIVER", "MESA_LOADER_DRIVER_OVERRIDE", "__GLX_VENDOR_LIBRARY_NAME",
                           "__EGL_VENDOR_LIBRARY_FILENAMES"}) {
    const char* v = std::getenv(name);
    key += std::string(name) + "=" + (v ? v : "") + "\n";
  }
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) nodes.push_back(e.path().filename());
  std::sort(nodes.begin(), nodes.end());
  for (const auto& n : nodes) key += "gpu=" + n + "\n";
  return key;
}

// The file: the renderer on its first line, the key after it.
std::optional<std::string> kept_gl_renderer(const std::filesystem::path& file, std::string_view key) {
  if (key.empty()) return std::nullopt;
  gchar* text = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &text, &size, nullptr)) return std::nullopt;
  std::string content(text, size);
  g_free(text);
  const size_t eol = content.find('\n');
  if (eol == std::string::npos || std::string_view(content).substr(eol + 1) != key) return std::nullopt;
  return content.substr(0, eol);
}

void keep_gl_renderer(const std::filesystem::path& file, std::string_view key, std::string_view renderer) {
  if (key.empty() || renderer.find('\n') != std::string_view::npos) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::string content = std::string(renderer) + "\n" + std::string(key);
  g_file_set_contents(file.c_str(), content.data(), static_cast<gssize>(content.size()), nullptr);
}

}  // namespace vorlane::desktop
