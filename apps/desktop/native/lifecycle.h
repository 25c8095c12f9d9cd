#pragma once
// The process: start-up, setup, the event loop and exit.
//
// Usage (the whole of main):
//
//   return run(argc, argv, open, commands());
//
// `run` builds the application context on a thread with an 8 MiB stack (failure: status 101), claims the
// profile folder (another instance owns it: that one raises its window, status 0), opens the profile
// (`setup`) on a thread of its own from then on, serves the app's scheme, shows the splash and builds `main`
// hidden, its page loading while the profile opens (its calls wait for the shell). Then, on the main loop:
// the shell serves the commands, and `main` is revealed on `app_ready` or 10 s after that. The last window closed, SIGTERM or SIGINT ends the loop; the cores stop on a thread of their own,
// awaited at most 2 s, and the process exits 0 without waiting for threads still running. A profile that
// cannot be opened: its text on stderr and in an error dialog, then status 101. `--automation` lets
// WebKitWebDriver drive the main view.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands.h"
#include "config.h"

namespace vorlane::desktop {

// The application context: configuration plus the bridge and the policy amendment derived from it.
struct AppContext {
  AppConfig config;
  std::string token;        // the bridge's per-process secret
  std::string shim;         // the bridge's source
  std::string shim_hash;    // "sha256-..." of the bridge's source
};
AppContext create_context();

struct RunOptions {
  bool automation = false;  // driven by WebKitWebDriver
};

// The cheap handle that outlives setup: windows by label, events to the page. Methods that touch
// windows run on the main thread; `emit` may be called from any thread.
class App {
 public:
  // Delivers `payload` (JSON text) to every listener of `event` in the main window, in call order.
  void emit(std::string_view event, std::string payload);
  // Shows and focuses `main`, closes `splash`; either missing is skipped.
  void reveal();
  // The per-user data folder of the application ($XDG_DATA_HOME/<app id>).
  std::string data_dir() const;
};

// Runs the application: builds the context on a thread of its own, then the windows, then the event
// loop; `setup` opens the profile and answers the shell (or an error text). Returns the exit status.
using Setup = std::function<std::expected<std::shared_ptr<Shell>, std::string>(App&)>;
int run(int argc, char** argv, Setup setup, Commands commands);

}  // namespace vorlane::desktop
