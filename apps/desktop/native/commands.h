#pragma once
// The IPC command table and the opening of the profile at start-up.
#include <expected>
#include <memory>
#include <string>

#include "app.h"

namespace vorlane::desktop {

// Every asynchronous command, one declaration each (`app_ready` is answered by the platform).
Commands commands();

// Opens the profile in the per-user data folder and answers the shell holding its core.
std::expected<std::shared_ptr<Shell>, std::string> open(App& app);

}  // namespace vorlane::desktop
