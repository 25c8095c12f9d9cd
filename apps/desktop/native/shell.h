#pragma once
// The desktop application's one shared object, handed to every IPC command: the profile folder, the
// way to the page's events, the current embedder, the active core and the real-profile core.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "api/core.h"

namespace vorlane::desktop {

// Emits a named event with a JSON payload to the page (the application handle's part the shell uses).
using EmitFn = std::function<void(std::string_view event, std::string payload)>;

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  Shell(std::filesystem::path data_dir, EmitFn emit, std::shared_ptr<Embedder> embedder);

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The active core; fatal while none is set (only possible before the profile is opened).
  Core core() const;
  // Makes `core` the active one; answers the core it replaces, if any.
  std::optional<Core> set_active(Core core);
  // A core on the database at `path`, with the current embedder; no provider, nothing running yet.
  // Its secret store is the system keyring.
  Result<Core> assemble(const std::filesystem::path& path) const;
  // The real-profile core (vorlane.sqlite), opened on first use with a Gmail client per Gmail account,
  // forwarded and running; concurrent callers get the one core.
  Result<Core> real();
  // Subscribes to the core's events and starts its forwarder, which re-emits each as "core-event"
  // in publication order and makes the core the active one when a sign-in completes on it.
  void forward(const Core& core);

  std::shared_ptr<Embedder> embedder() const;
  void set_embedder(std::shared_ptr<Embedder> e);
  // Makes `e` the embedder of the Shell, then of the active core, then of the real-profile core if one is
  // open; each lock is released before the next is taken.
  void install_embedder(const std::shared_ptr<Embedder>& e);

  // At exit: stops the active core, then the real-profile one (holding its slot while it does).
  void stop_cores();

 private:
  std::filesystem::path data_dir_;
  EmitFn emit_;
  mutable std::shared_mutex embedder_mu_;
  std::shared_ptr<Embedder> embedder_;
  mutable std::shared_mutex active_mu_;
  std::optional<Core> active_;
  std::mutex real_mu_;
  std::optional<Core> real_core_;
};

// Forwards the core's events (before anything runs) and starts its background threads. When they
// cannot start, the core is shut down again and nothing of it keeps running.
Status start_forwarded(Shell& shell, Core& core);

}  // namespace vorlane::desktop
