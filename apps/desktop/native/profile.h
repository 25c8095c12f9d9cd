#pragma once
// Opening the profile at start-up: which database the profile folder opens with, the embedder it starts
// with, and the Shell that holds its active core.
//
// Usage (once per process, off the main thread while the splash shows):
//
//   auto shell = open(app);                        // the per-user data folder and VORLANE_DEMO
//   if (!shell) fail_profile(shell.error());       // the display text of what failed; nothing keeps running
//   auto shell = open_profile(dir, emit, "1");     // the same without the platform (tests)
//
// The folder holds `vorlane.sqlite` (the real profile, created and migrated when missing), `demo.sqlite`
// (the demo profile) and `models/` (the embedding models). The demo opens when VORLANE_DEMO is exactly "1"
// or the real profile holds no account; a sign-in may later switch to the real profile, never back.
// The embedding model (the profile's `embed.model`) serves from the start when its files are in
// `models/`; otherwise the hashing embedder serves while a loader thread fetches the model (from
// VORLANE_MODEL_HUB_BASE when set to a loopback or https origin) and installs it in the Shell, the active
// core and the real-profile core. A failed fetch leaves the hashing embedder until the next start.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "shell.h"

namespace vorlane::desktop {

class App;

// Opens the profile in the per-user data folder; events go to the page through `app`.
std::expected<std::shared_ptr<Shell>, std::string> open(App& app);

// Opens the profile in `dir` (created when missing); events go to `emit`; `demo_var` is the value of
// VORLANE_DEMO (null when unset). The demo core serves 2000 sample threads (seed 42) and its sample account;
// a real profile that cannot be read ends start-up even where the demo would have been chosen.
std::expected<std::shared_ptr<Shell>, std::string> open_profile(const std::filesystem::path& dir, EmitFn emit,
                                                                 const char* demo_var);

}  // namespace vorlane::desktop
