#include "commands.h"

#include <filesystem>
#include <system_error>

#include "lib/core.h"
#include "shell.h"

namespace vorlane::desktop {

Commands commands() {
  using Values = std::vector<std::optional<json>>;
  // One line per command: name, argument keys in parameter order, the call on the active core
  // (first parameter `Core`) or on the shell (first parameter `Shell&`).
  return {
      // Settings
      command<Shell>("get_settings", {"keys"}, [](Core c, std::vector<std::string> keys) -> Result<Values> {
        Values out;
        for (const auto& key : keys) out.push_back(VL_TRY(c.get_setting(key)));
        return out;
      }),
      command<Shell>("get_setting", {"key"}, [](Core c, std::string key) { return c.get_setting(key); }),
      command<Shell>("set_setting", {"key", "value"}, [](Core c, std::string key, json value) {
        return c.set_setting(key, value);
      }),
  };
}

std::expected<std::shared_ptr<Shell>, std::string> open(App& app) {
  std::filesystem::path dir = app.data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  auto shell = std::make_shared<Shell>(
      dir, [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); },
      nullptr);
  // Stand-in until the profile choice is wired here (VORLANE_DEMO or the real profile's accounts, the
  // embedder and its loader, the demo's sample mail and account): the demo database, so that the
  // shell always has an active core once open has answered.
  auto core = shell->assemble(dir / "demo.sqlite");
  if (!core) return std::unexpected(core.error().display());
  shell->forward(*core);
  if (auto started = core->start_background(); !started) return std::unexpected(started.error().display());
  shell->set_active(*core);
  return shell;
}

}  // namespace vorlane::desktop
