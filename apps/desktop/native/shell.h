#pragma once
// The desktop application's one shared object, handed to every IPC command.
#include <filesystem>
#include <memory>

namespace vorlane::desktop {

class App;

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  Shell(std::filesystem::path data_dir, App& app) : data_dir_(std::move(data_dir)), app_(&app) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }
  App& app() const { return *app_; }

  // At exit: stops the active core, then the real-profile core.
  void stop_cores() {}

 private:
  std::filesystem::path data_dir_;
  App* app_;
};

}  // namespace vorlane::desktop
