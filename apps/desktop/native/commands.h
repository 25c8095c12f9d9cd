#pragma once
// The IPC command table: every asynchronous command the page can call, one line each.
#include <string_view>
#include <vector>

#include "frame.h"
#include "shell.h"

namespace vorlane::desktop {

using Commands = std::vector<Command<Shell>>;

// The one command the bridge answers itself, without arguments: it reveals the main window.
inline constexpr std::string_view kAppReady = "app_ready";

// Every asynchronous command, one declaration each (`kAppReady` is answered by the bridge).
Commands commands();

}  // namespace vorlane::desktop
