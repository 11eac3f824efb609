/*
 * Turns the system's input devices, the headset flags and the lid state into one microphone to
 * record from. inputs() builds a fresh list on each call, and choose() decides from its arguments
 * alone. The interface commands go through choose_logged(), while current() takes the dictation
 * decision silently. The stored pick and the last logged line are shared by the whole process,
 * each under its own mutex. choose() doesn't read the stored pick; callers pass one in.
 */
#include "capture/mic_choice.h"

#include <mutex>

#include "platform/native/devices.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::mic_choice {
namespace {

// Compared by exact name in inputs(), so a device under any other name would show up as a
// microphone.
constexpr const char* kOwnAggregate = "Larkwell System Audio";

std::mutex g_pick_mutex;
std::string g_pick;
std::mutex g_logged_mutex;
std::string g_logged;

const char* transport_name(Transport t) {
  switch (t) {
    case Transport::BuiltIn:
      return "built_in";
    case Transport::Bluetooth:
      return "bluetooth";
    default:
      return "other";
  }
}

}  // namespace

// Both kinds of Bluetooth count as one. Unknown codes become Other, which choose() treats as not a
// headset.
Transport transport_of(std::uint32_t code) {
  if (code == DC_TRANSPORT_BUILT_IN) return Transport::BuiltIn;
  if (code == DC_TRANSPORT_BLUETOOTH || code == DC_TRANSPORT_BLUETOOTH_LE)
    return Transport::Bluetooth;
  return Transport::Other;
}

std::vector<Device> inputs() {
  std::vector<Device> out;
  // The lambda captures nothing so that it can serve as a C callback; the list travels through
  // `ctx`. A device without a name is skipped, as picks are matched by name.
  dc_inputs(
      [](void* ctx, const char* name, std::uint32_t transport, bool is_default, bool builtin) {
        if (!name) return;
        Device d;
        d.name = util::to_utf8(util::to_u32(name));  // invalid UTF-8 replaced
        d.transport = transport_of(transport);
        d.internal = builtin;
        d.default_ = is_default;
        static_cast<std::vector<Device>*>(ctx)->push_back(std::move(d));
      },
      &out);
  std::erase_if(out, [](const Device& d) { return d.name == kOwnAggregate; });
  return out;
}

// An empty string stands for no pick, so set_pick("") goes back to the default.
std::string pick() {
  std::lock_guard lock(g_pick_mutex);
  return g_pick.empty() ? std::string("default") : g_pick;
}

void set_pick(std::string name) {
  std::lock_guard lock(g_pick_mutex);
  g_pick = std::move(name);
}

// The result points into `devices`, so the list must outlive it; choose_logged() and current()
// copy what they need before theirs goes away. A pick that is no longer connected falls back to
// the system default, and without a default there is no choice. Of devices with the same name, the
// first wins.
std::optional<Choice> choose(const std::string& pick, const std::vector<Device>& devices,
                             bool headset, bool lid_closed) {
  if (devices.empty()) return std::nullopt;
  const Device* picked = nullptr;
  if (pick != "default")
    for (const auto& d : devices)
      if (d.name == pick) {
        picked = &d;
        break;
      }
  if (!picked)
    for (const auto& d : devices)
      if (d.default_) {
        picked = &d;
        break;
      }
  if (!picked) return std::nullopt;

  // Prefers an external default, then the first external device, and keeps the internal one only
  // when nothing else exists. This returns before the Bluetooth rule, so a headset can be chosen
  // here even with `headset` false.
  if (lid_closed && picked->internal) {
    const Device* other = nullptr;
    for (const auto& d : devices)
      if (!d.internal && d.default_) {
        other = &d;
        break;
      }
    if (!other)
      for (const auto& d : devices)
        if (!d.internal) {
          other = &d;
          break;
        }
    if (other) return Choice{other, "lid closed, not the built-in mic"};
    return Choice{picked, "lid closed, no other mic"};
  }
  // From here on the device is a Bluetooth one that `headset` has to permit. Otherwise the first
  // built-in device replaces it, but not the internal one under a closed lid. With no replacement
  // the headset is used after all, so recording still has a device.
  if (picked->transport != Transport::Bluetooth) return Choice{picked, "not a headset"};
  if (headset) return Choice{picked, "Use headset mic is on"};
  for (const auto& d : devices)
    if (d.transport == Transport::BuiltIn && (!lid_closed || !d.internal))
      return Choice{&d, "built-in, not the Bluetooth mic"};
  return Choice{picked,
                lid_closed ? "lid closed, not the built-in mic" : "Bluetooth, no built-in mic"};
}

std::optional<std::string> choose_logged(const std::string& pick,
                                         const std::vector<Device>& devices, bool headset,
                                         bool lid_closed) {
  auto c = choose(pick, devices, headset, lid_closed);
  if (!c) return std::nullopt;
  std::string line = "mic choice: " + c->device->name + ", " + c->reason;
  {
    // Compare and store happen under one lock, so two threads can't both log the same change. Only
    // the last line is remembered: A, B, A logs three times.
    std::lock_guard lock(g_logged_mutex);
    if (line != g_logged) {
      util::logger("mic_choice")->info("{}", line);
      g_logged = line;
    }
  }
  return c->device->name;
}

bool lid_closed() { return dc_lid_closed(); }

// Returns a copy because the list dies with this call. The headset counts only while the dictation
// setting for the built-in microphone is off.
std::optional<Device> current(const std::string& pick) {
  auto devices = inputs();
  auto c = choose(pick, devices,
                  headsetMic.load(std::memory_order_relaxed) &&
                      !dictationBuiltInMic.load(std::memory_order_relaxed),
                  lid_closed());
  if (!c) return std::nullopt;
  return *c->device;
}

nlohmann::ordered_json list_mics() {
  auto devices = inputs();
  // The internal microphone is hidden only when another device remains, so the list doesn't become
  // empty through this step. If the hidden one was the default, no entry left may be marked as
  // default.
  if (lid_closed()) {
    bool other = false;
    for (const auto& d : devices) other = other || !d.internal;
    if (other) std::erase_if(devices, [](const Device& d) { return d.internal; });
  }
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : devices)
    out.push_back(nlohmann::ordered_json{
        {"name", d.name}, {"transport", transport_name(d.transport)}, {"default", d.default_}});
  return out;
}

// Leaves `dictationBuiltInMic` out: with both flags on, a picked headset is accepted here, while
// dictation_mic_in_use looks for a built-in device.
nlohmann::json mic_in_use(const std::string& chosen) {
  auto name =
      choose_logged(chosen, inputs(), headsetMic.load(std::memory_order_relaxed), lid_closed());
  return name ? nlohmann::json(*name) : nlohmann::json(nullptr);
}

nlohmann::json dictation_mic_in_use(const std::string& chosen) {
  auto name = choose_logged(chosen, inputs(),
                            headsetMic.load(std::memory_order_relaxed) &&
                                !dictationBuiltInMic.load(std::memory_order_relaxed),
                            lid_closed());
  return name ? nlohmann::json(*name) : nlohmann::json(nullptr);
}

// The two locks are taken one after the other, not nested. The headset flags keep their values, so
// a test that changes them must restore them.
void reset_for_tests() {
  set_pick("");
  std::lock_guard lock(g_logged_mutex);
  g_logged.clear();
}

}  // namespace quill::mic_choice
