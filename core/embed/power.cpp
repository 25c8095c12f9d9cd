#include "embed/power.h"

#include <fstream>
#include <string>

namespace vorlane::embed {
namespace {

std::string first_word(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

}  // namespace

bool on_battery(const std::filesystem::path& supplies) {
  bool external = false, online = false, discharging = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(supplies, ec)) {
    // A wireless mouse's or headset's battery says nothing about the machine.
    if (first_word(entry.path() / "scope") == "Device") continue;
    const auto type = first_word(entry.path() / "type");
    if (type == "Mains" || type == "USB") {
      external = true;
      // An idle USB-C port reports 0 beside an adapter that is plugged in: one online supply is enough.
      online = online || first_word(entry.path() / "online") == "1";
    } else if (type == "Battery") {
      discharging = discharging || first_word(entry.path() / "status") == "Discharging";
    }
  }
  return discharging || (external && !online);
}

}  // namespace vorlane::embed
