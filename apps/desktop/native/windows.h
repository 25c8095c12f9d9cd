#pragma once
// The windows: one instance per profile folder, the windows by label with their web views, the frame
// without a title bar, the drag strip's move and maximise, the error dialog, and how the views composite.
//
// Usage (main thread, after gtk_init):
//
//   auto claim = claim_profile(data_dir, raise_shown);
//   if (claim.state == Claim::raised) exit(0);              // another instance owns the folder
//   if (claim.state == Claim::in_use) gtk_dialog_run(GTK_DIALOG(error_dialog(nullptr, claim.error))), exit(101);
//   serve_media(web_context);                               // before the first view
//   ViewSetup setup{web_context, automation};
//   build_window(splash, setup, nullptr, [](WebKitWebView* view) { /* the view's handlers */ });
//   setup.accelerate = hardware_gl(gl_renderer());          // while the views' web process starts
//   composite_windows(setup.accelerate);
//   build_window(main, setup, content, ...);
//   ...  reveal("app_ready");  drag_or_maximise(find_window("main"), GTK_WIDGET(main_view()));
//   release_profile(claim);                                 // at exit, before the cores stop
//
// The last window destroyed quits the main loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"

namespace vorlane::desktop {

// The bus name of the instance that owns `dir`: the app id and a digest of the folder's canonical path.
std::string instance_name(const std::filesystem::path& dir);

enum class Claim {
  owner,   // this process owns the folder (and holds its lock)
  raised,  // another instance owns it and was asked to raise its window: exit
  in_use,  // another instance holds the folder but could not be reached, or the lock failed: `error`
};
struct ProfileClaim {
  Claim state = Claim::owner;
  std::string error;
  GApplication* app = nullptr;  // the owner's registration on the session bus, if there is a bus
  int lock_fd = -1;
};
// Registers this process as the instance of `dir` and locks `dir`/lock. Without a session bus only the
// lock decides. `on_activate` runs on the main loop each time a later start asks the owner to raise.
ProfileClaim claim_profile(const std::filesystem::path& dir, std::function<void()> on_activate);
// Gives up the bus name, so that a start during the exit waits for the lock instead of asking this
// process to raise a window it is closing. The lock goes with the process.
void release_profile(ProfileClaim& claim);

// Shows `win` above the others and focuses it, with a fresh server time where the display has one (a
// request from another process carries no user time; window managers refuse a present without one).
void present_now(GtkWindow* win);

// What every web view of the app shares, fixed at start.
struct ViewSetup {
  WebKitWebContext* web = nullptr;
  bool automation = false;  // the views may be driven by WebKitWebDriver (it asks for main)
  bool accelerate = false;  // the views composite (see hardware_gl)
};
// Builds the window of `entry` around a new view of `setup.web`, in the web process of the views already
// open, that holds `content` (the view's user scripts and message handlers, taken over; null: none), lets
// `connect` attach the view's handlers, then loads the entry's page and shows the window when the entry is
// visible. Known by its label until destroyed.
void build_window(const WindowEntry& entry, const ViewSetup& setup, WebKitUserContentManager* content,
                  const std::function<void(WebKitWebView*)>& connect);
// The window labelled `label`, or null.
GtkWindow* find_window(std::string_view label);
// The main window's view; null before it is built and once it is destroyed.
WebKitWebView* main_view();
// Makes the views of the open windows composite or not (see hardware_gl), for a decision taken after
// they were built; later views take it from their ViewSetup.
void composite_windows(bool accelerate);
// Shows and focuses `main`, closes `splash`; either missing is skipped. Only the first call does so; every
// call's `by` ("app_ready", "timer") is kept for reveals().
void reveal(std::string_view by);
// Who asked for each reveal, in order: the first one revealed `main` (tests ask, not clocks).
std::vector<std::string> reveals();
// Presents the window shown (`main` once revealed, else the splash), as a later start asks.
void raise_shown();
// Destroys every window, which ends the main loop (at once when there is none).
void close_windows();
// The default window icon: a light V on the splash's night blue, 32x32.
GdkPixbuf* window_icon();

// The page asked for a window drag on a press in `view`: a double click toggles maximised, any other
// press moves the window with the pointer.
void drag_or_maximise(GtkWindow* win, GtkWidget* view);

// Where the latest button press in `view` fell (view coordinates), when it came at most `max_age_us` ago.
std::optional<std::pair<double, double>> recent_press(GtkWidget* view, gint64 max_age_us);

// A modal error dialog over `parent` (may be null): the headline and `text` as its detail. The caller
// runs it (gtk_dialog_run) and destroys it.
GtkWidget* error_dialog(GtkWindow* parent, std::string_view text);

// Lets the views of `web` play the embedded media (video, audio) at the app's URL scheme: loads the
// web-process extension that serves them to WebKit's media player. Call before the first view.
void serve_media(WebKitWebContext* web);

// Whether the renderer string of an OpenGL context names a software rasteriser.
bool software_renderer(std::string_view gl_renderer);
// The renderer string of an OpenGL context on the display; empty when none can be made.
std::string gl_renderer();
// What the renderer depends on, for a renderer kept from an earlier start: the display and its session,
// the variables that steer the GL drivers, the GPUs' device nodes and this boot (a new boot learns it
// again). Empty where the boot cannot be read: nothing is kept then.
std::string gl_renderer_key();
// The renderer kept in `file` by a start under the same `key`; none for another key, an empty key, or no
// file.
std::optional<std::string> kept_gl_renderer(const std::filesystem::path& file, std::string_view key);
// Keeps `renderer` in `file` for later starts under `key` (a no-op for an empty key). A failure loses only
// what would have been kept.
void keep_gl_renderer(const std::filesystem::path& file, std::string_view key, std::string_view renderer);
// Whether the display offers hardware OpenGL (`gl_renderer()` names no software rasteriser). Compositing
// through a software rasteriser costs more than WebKit's plain drawing (key to second frame about twice
// as long), so the views composite only with hardware behind them.
bool hardware_gl(std::string_view gl_renderer);

}  // namespace vorlane::desktop
