#pragma once
// The IPC command table: every asynchronous command the page can call, one line each.
#include <vector>

#include "frame.h"
#include "shell.h"

namespace vorlane::desktop {

using Commands = std::vector<Command<Shell>>;

// Every asynchronous command, one declaration each (`app_ready` is answered by the bridge).
Commands commands();

}  // namespace vorlane::desktop
