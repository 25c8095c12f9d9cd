#pragma once
// Whether the machine runs on battery, for pacing background embedding.
//
//   if (embed::on_battery()) batch = 8;
#include <filesystem>

namespace vorlane::embed {

inline constexpr const char* kPowerSupplies = "/sys/class/power_supply";

// Reads the power supplies under `supplies` (one folder each, with `type`, `online` or `status` files).
// On battery when a Battery reports "Discharging", or when the machine has external supplies (Mains or
// USB) and none of them reports online 1. Supplies of peripherals (scope "Device") do not count. A machine without supplies, or whose folder cannot be read,
// counts as on mains power.
bool on_battery(const std::filesystem::path& supplies = kPowerSupplies);

}  // namespace vorlane::embed
