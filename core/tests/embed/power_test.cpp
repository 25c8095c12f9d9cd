// The power source read from a fake /sys/class/power_supply.
#include "embed/power.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace vorlane::embed {
namespace {

// One supply folder, where type and value each become a one-line file. A null scope writes no
// scope file, and such a battery counts as the machine's own.
struct Supply {
  const char* type;
  const char* key;  // "online" for Mains and USB, "status" for a Battery
  const char* value;
  const char* scope = nullptr;
};

TEST(Power, OnBatteryOnlyWhenNoExternalSupplyIsOnlineOrTheBatteryDischarges) {
  // A discharging battery outweighs an adapter that is online, and an offline adapter is enough
  // even when the battery reports "Unknown". No supplies at all gives false. A battery with scope
  // "Device" is left out, so its discharging does not matter.
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    bool battery;
  } cases[] = {
      {"no supplies (a desktop)", {}, false},
      {"adapter plugged in, charging", {{"Mains", "online", "1"}, {"Battery", "status", "Charging"}}, false},
      {"adapter plugged in, full", {{"Mains", "online", "1"}, {"Battery", "status", "Full"}}, false},
      {"adapter pulled", {{"Mains", "online", "0"}, {"Battery", "status", "Unknown"}}, true},
      {"battery discharging", {{"Battery", "status", "Discharging"}}, true},
      {"USB-C adapter plugged in", {{"USB", "online", "1"}, {"Battery", "status", "Charging"}}, false},
      {"USB-C adapter pulled", {{"USB", "online", "0"}, {"Battery", "status", "Not charging"}}, true},
      {"adapter plugged in beside an idle USB-C port", {{"Mains", "online", "1"}, {"USB", "online", "0"}}, false},
      {"adapter too weak for the load", {{"Mains", "online", "1"}, {"Battery", "status", "Discharging"}}, true},
      {"a wireless mouse's battery", {{"Mains", "online", "1"}, {"Battery", "status", "Discharging", "Device"}}, false},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so no supply of an earlier case is seen.
    support::TempDir dir;
    int n = 0;
    for (const auto& s : c.supplies) {
      const auto folder = dir.path() / ("supply" + std::to_string(n++));
      std::filesystem::create_directories(folder);
      // Each stream is a temporary that closes at the end of its statement, so the files are
      // complete before on_battery reads them.
      std::ofstream(folder / "type") << s.type << "\n";
      std::ofstream(folder / s.key) << s.value << "\n";
      if (s.scope) std::ofstream(folder / "scope") << s.scope << "\n";
    }
    EXPECT_EQ(on_battery(dir.path()), c.battery) << c.what;
  }
  // A folder that does not exist answers false, like one without supplies.
  EXPECT_FALSE(on_battery("/nonexistent/power_supply"));
}

}  // namespace
}  // namespace vorlane::embed
