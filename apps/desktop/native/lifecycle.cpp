#include "lifecycle.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge.h"
#include "caret.h"
#include "drop.h"
#include "opener.h"
#include "scheme.h"
#include "secret.h"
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

constexpr double kMemoryPollSeconds = 300;

// What the process keeps from start to exit. One per process and never destroyed.
struct Process {
  AppContext ctx;
  ViewSetup views;
  std::shared_ptr<Shell> shell;  // set on the main loop once the profile is open
};
Process* proc = nullptr;
App g_app;

// Only the main window gets the bridge and the message handler; the splash is granted nothing.
void open_window(const WindowEntry& e) {
  const bool is_main = e.label == "main";
  build_window(e, proc->views, is_main ? bridge_content(proc->ctx.shim) : nullptr,
               [&](WebKitWebView* view) {
                 guard_view(view, page_url(e.page), is_main);
                 if (!is_main) return;
                 take_file_drops(view);
                 steady_caret(view);
               });
}

// ---- automation ------------------------------------------------------------------------------------

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
  // The main view is built before the loop runs, so a session finds it; the wait only guards a session sooner.
  while (!main_view()) g_main_context_iteration(nullptr, TRUE);
  return main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vorlane");
  webkit_application_info_set_version(info, 0, 1, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

// ---- setup and exit --------------------------------------------------------------------------------

gboolean on_terminate(gpointer) {
  // Close every window: the last one to go ends the loop.
  close_windows();
  return G_SOURCE_CONTINUE;
}

// The profile cannot be opened: the line on stderr, the same text in a dialog, then status 101.
[[noreturn]] void fail_profile(const std::string& text) {
  std::fprintf(stderr, "vorlane: %s\n", text.c_str());
  std::fflush(stderr);
  GtkWidget* dialog = error_dialog(find_window("splash"), text);
  gtk_dialog_run(GTK_DIALOG(dialog));
  std::_Exit(101);
}

gboolean on_reveal_timer(gpointer) {
  reveal("timer");
  return G_SOURCE_REMOVE;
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
  c.shim_hash = "sha256-" + base64(sha256(c.shim));
  return c;
}

void App::emit(std::string_view event, std::string payload) { emit_event(event, std::move(payload)); }

void App::reveal() { desktop::reveal("app"); }

std::string App::data_dir() const {
  return std::string(g_get_user_data_dir()) + "/" + std::string(kAppId);
}

int run(int argc, char** argv, Setup setup, Commands commands) {
  RunOptions opts;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") opts.automation = true;

  // A software renderer found by an earlier start (this boot, this display, these drivers) is told to
  // WebKit before any thread runs and before its first context: without it the context checks hardware
  // compositing by opening an EGL display, which on a software rasteriser loads the driver's LLVM, about a
  // quarter second before the first web process may start. The views would not composite anyway. The
  // kept renderer also stands for the probe below (a GL context on the main thread, 50-75 ms before main's
  // page may load): the key changes with a reboot, so a driver replaced in between is probed then.
  const std::filesystem::path kept_renderer =
      std::filesystem::path(g_get_user_cache_dir()) / std::string(kAppId) / "gl-renderer";
  const std::string renderer_key = gl_renderer_key();
  const std::optional<std::string> kept = kept_gl_renderer(kept_renderer, renderer_key);
  // Nor do views painted on the CPU share buffers with the display: with WebKit's DMA-BUF renderer off as
  // well, this process sets up one driver display instead of two (about 50 ms of a start on llvmpipe).
  if (kept && software_renderer(*kept)) {
    for (const char* name : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"}) {
      if (std::getenv(name)) continue;
      setenv(name, "1", 1);
      keep_from_opened(name);  // for WebKit here, not for the browser a link opens
    }
  }

  AppContext ctx = create_context_on_big_stack();

  g_set_prgname(std::string(kPackageName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(&argc, &argv)) fatal("error while building Vorlane: cannot open the display");
  gtk_window_set_default_icon(window_icon());
  ProfileClaim claim = claim_profile(g_app.data_dir(), raise_shown);
  if (claim.state == Claim::raised) std::_Exit(0);
  proc = new Process{std::move(ctx), {}, nullptr};
  if (claim.state == Claim::in_use) fail_profile(claim.error);
  if (proc->ctx.config.windows.empty()) fatal("no window config");
  // The profile opens on a thread of its own from here, while the windows are built and their pages load;
  // the rest of setup (the shell, the reveal timer) follows on the main loop.
  struct Opened {
    Setup setup;
    std::expected<std::shared_ptr<Shell>, std::string> shell;
  };
  auto* opened = new Opened{std::move(setup), std::unexpected(std::string())};
  try {
    std::thread([opened] {
      opened->shell = opened->setup(g_app);
      on_main_loop(
          [](gpointer data) -> gboolean {
            std::unique_ptr<Opened> o(static_cast<Opened*>(data));
            if (!o->shell) fail_profile(o->shell.error());
            proc->shell = std::move(*o->shell);
            serve_commands(proc->shell);
            g_timeout_add_seconds(10, on_reveal_timer, nullptr);
            return G_SOURCE_REMOVE;
          },
          opened);
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn the setup thread: ") + e.what());
  }
  proc->views.automation = opts.automation;
  if (auto started = start_bridge(proc->ctx.token, std::move(commands)); !started)
    fatal("error while building Vorlane: " + started.error());

  // Nothing of the pages' is kept on disk: the shell's pages use no web storage.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  // The web process measures its own memory on a timer (reading all of /proc/self/smaps), by default every
  // 30 s, the one timer left in it at rest; one page of ours grows slowly enough for a look every 5 minutes.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  proc->views.web = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  serve_app_scheme(proc->views.web, &proc->ctx.shim_hash);
  serve_media(proc->views.web);
  if (opts.automation) {
    webkit_web_context_set_automation_allowed(proc->views.web, TRUE);
    g_signal_connect(proc->views.web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  // The splash first (opening the profile may take long), then the hidden main window.
  WindowEntry main_entry = proc->ctx.config.windows.front();
  WindowEntry splash_entry = main_entry;
  splash_entry.label = "splash";
  splash_entry.page = "splash.html";
  splash_entry.visible = true;
  open_window(splash_entry);
  // The views' web process starts with the splash; meanwhile the display's renderer is looked up, unless
  // kept. The bridge tells the main page the renderer; no page is served before the loop runs, so none
  // sees the hash change.
  const std::string renderer = kept ? *kept : gl_renderer();
  if (!kept) keep_gl_renderer(kept_renderer, renderer_key, renderer);
  proc->views.accelerate = hardware_gl(renderer);
  composite_windows(proc->views.accelerate);
  proc->ctx.shim = shim_source(proc->ctx.token, renderer);
  proc->ctx.shim_hash = "sha256-" + base64(sha256(proc->ctx.shim));
  // The main page loads (the bundle is parsed in the splash's web process) while the profile opens; the
  // bridge holds its calls until the shell serves them.
  open_window(main_entry);
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  g_unix_signal_add(SIGINT, on_terminate, nullptr);

  gtk_main();

  release_profile(claim);
  // Exit: stop the cores on a thread of their own and wait for them at most 2 s.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  try {
    std::thread([shell = proc->shell, stopped] {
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
