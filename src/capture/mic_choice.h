// The input devices and which one to record from: the user's pick, overridden while the lid is
// closed (not the built-in microphone) and for Bluetooth headsets (unless "Use headset mic" is
// on). Each decision comes with a short reason for the log.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quill::mic_choice {

enum class Transport { BuiltIn, Bluetooth, Other };

struct Device {
  std::string name;
  Transport transport = Transport::Other;
  bool internal = false;  // the computer's own microphone
  bool default_ = false;  // the system's default input
  bool operator==(const Device&) const = default;
};

// Settings flags, read at start from "settings.json" and changed by their commands.
inline std::atomic<bool> headsetMic{false};
inline std::atomic<bool> dictationBuiltInMic{false};

// A four-character transport code to its kind.
Transport transport_of(std::uint32_t code);

// The input devices in the system's order, without the program's own aggregate device.
std::vector<Device> inputs();

// The stored pick, "default" while none is stored.
std::string pick();
void set_pick(std::string name);

struct Choice {
  const Device* device = nullptr;
  std::string reason;
};

// Pure: which device of `devices` to record from, and why; none when nothing fits.
std::optional<Choice> choose(const std::string& pick, const std::vector<Device>& devices,
                             bool headset, bool lid_closed);

// choose() with an info line "mic choice: {name}, {reason}" whenever the decision differs from
// the last one logged; the chosen name.
std::optional<std::string> choose_logged(const std::string& pick,
                                         const std::vector<Device>& devices, bool headset,
                                         bool lid_closed);

// The dictation microphone's device now (lists, flags and lid read here); logs nothing.
std::optional<Device> current(const std::string& pick);

// Whether the lid is closed now.
bool lid_closed();

// The commands around the choice. list_mics: the devices as the interface sees them, leaving
// out the internal microphone while the lid is closed unless it is the only device.
nlohmann::ordered_json list_mics();
// mic_in_use and dictation_mic_in_use: the chosen name or null.
nlohmann::json mic_in_use(const std::string& chosen);
nlohmann::json dictation_mic_in_use(const std::string& chosen);

// Test hook: forgets the stored pick and the last logged line.
void reset_for_tests();

}  // namespace quill::mic_choice
