#pragma once
// The platform layer: GTK windows hosting WebKit views, the app's URL scheme serving the embedded
// pages, the page bridge and its IPC, events to the page, the opener, and the process's exit.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
