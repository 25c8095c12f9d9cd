#pragma once
// The IPC command table and the opening of the profile at start-up.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app.h"
#include "shell.h"

namespace vorlane::desktop {

// Every asynchronous command, one declaration each (`app_ready` is answered by the platform).
Commands commands();

// Opens the profile in the per-user data folder and answers the shell holding its core.
std::expected<std::shared_ptr<Shell>, std::string> open(App& app);

// The same without the platform: the profile folder `dir`, where events go, and the value of
// VORLANE_DEMO (null when unset). Only "1" asks for the demo; otherwise the demo serves while
// vorlane.sqlite holds no account.
std::expected<std::shared_ptr<Shell>, std::string> open_profile(const std::filesystem::path& dir, EmitFn emit,
                                                                 const char* demo_var);

}  // namespace vorlane::desktop
