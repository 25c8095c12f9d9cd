#include "commands.h"

#include <filesystem>
#include <system_error>

#include "shell.h"

namespace vorlane::desktop {

Commands commands() {
  // One line per command: name, argument keys in parameter order, the call on the active core
  // (first parameter `Core&`) or on the shell (first parameter `Shell&`).
  return {};
}

std::expected<std::shared_ptr<Shell>, std::string> open(App& app) {
  std::filesystem::path dir = app.data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  auto shell = std::make_shared<Shell>(
      dir, [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); },
      nullptr);
  // Choosing the demo or the real profile, its embedder and its core (then `shell->forward(core)`,
  // the core's background threads, `shell->set_active(core)` and the model loader) go here.
  return shell;
}

}  // namespace vorlane::desktop
