// The small measurements metric producers take: this process's resident memory and the battery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quill::metrics {

// The resident memory of this process in bytes; reads only this process's entry.
std::optional<std::uint64_t> process_memory();

struct BatteryState {
  double percent = 0;           // 0 to 100
  bool not_discharging = true;  // false only while the battery discharges
};

inline constexpr std::string_view POWER_SUPPLY_ROOT = "/sys/class/power_supply";

// The first battery (by name) under `root`: its charge and whether it is discharging. None on
// a machine without a battery or when its charge can't be read.
std::optional<BatteryState> battery_state(
    const std::filesystem::path& root = std::filesystem::path(POWER_SUPPLY_ROOT));

}  // namespace quill::metrics
