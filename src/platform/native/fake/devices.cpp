// The fake dc_ functions.
#include "platform/native/devices.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/native/fake/audio_fake.h"

namespace quill::native::fake {
namespace {
std::mutex g_dc_mutex;
DcState& dc_mut() {
  static DcState s;
  return s;
}
}  // namespace

struct Wake {
  std::mutex mutex;
  std::vector<std::pair<dc_wake_fn, void*>> callbacks;
};
Wake& wake() {
  static Wake w;
  return w;
}

void reset_dc() { set_dc_state({}); }

// Copies the list under the lock and calls from the copy, so a callback may itself call dc_on_wake
// without deadlock. A callback added that way first runs on the next wake. The result is the
// number of callbacks called, 0 when none is registered.
int fake_wake() {
  std::vector<std::pair<dc_wake_fn, void*>> callbacks;
  {
    std::lock_guard lock(wake().mutex);
    callbacks = wake().callbacks;
  }
  for (auto& [cb, ctx] : callbacks) cb(ctx);
  return static_cast<int>(callbacks.size());
}

struct InputsChanged {
  std::mutex mutex;
  std::vector<std::pair<dc_inputs_changed_fn, void*>> callbacks;
};
InputsChanged& inputs_changed() {
  static InputsChanged c;
  return c;
}

// Works like fake_wake: the lock covers only the copy, never the calls.
int fake_inputs_changed() {
  std::vector<std::pair<dc_inputs_changed_fn, void*>> callbacks;
  {
    std::lock_guard lock(inputs_changed().mutex);
    callbacks = inputs_changed().callbacks;
  }
  for (auto& [cb, ctx] : callbacks) cb(ctx);
  return static_cast<int>(callbacks.size());
}

// Registrations live apart from DcState, so reset_dc leaves them in place and a test has to clear
// them here.
void reset_inputs_changed() {
  std::lock_guard lock(inputs_changed().mutex);
  inputs_changed().callbacks.clear();
}

void reset_wake() {
  std::lock_guard lock(wake().mutex);
  wake().callbacks.clear();
}

DcState dc_state() {
  std::lock_guard lock(g_dc_mutex);
  return dc_mut();
}

void set_dc_state(DcState s) {
  std::lock_guard lock(g_dc_mutex);
  dc_mut() = std::move(s);
}

}  // namespace quill::native::fake

using quill::native::fake::dc_state;

extern "C" void dc_inputs(dc_input_fn cb, void* ctx) {
  if (!cb) return;
  for (const auto& in : dc_state().inputs)
    cb(ctx, in.name.c_str(), in.transport, in.is_default, in.builtin_mic);
}

extern "C" int32_t dc_mic_permission(void) { return dc_state().permission; }

extern "C" bool dc_ask_mic(void) {
  auto s = dc_state();
  ++s.ask_calls;
  bool answer = s.ask_answer;
  if (answer) s.permission = 3;
  quill::native::fake::set_dc_state(s);
  return answer;
}

extern "C" bool dc_lid_closed(void) { return dc_state().lid_closed; }

extern "C" void dc_play(bool start) {
  std::lock_guard lock(quill::native::fake::g_mutex);
  quill::native::fake::dc_mut().plays.push_back(start);
}

extern "C" uint32_t dc_output(void) { return dc_state().output; }

extern "C" int32_t dc_output_muted(uint32_t device) {
  auto s = dc_state();
  // Only the current output answers. With output 5, a query for 5 gives 0 or 1 and a query for 6
  // gives -1. Device 0 gives -1 even while output is 0.
  if (device == 0 || device != s.output) return -1;
  return s.muted ? 1 : 0;
}

extern "C" void dc_set_output_muted(uint32_t device, bool muted) {
  std::lock_guard lock(quill::native::fake::g_mutex);
  auto& s = quill::native::fake::dc_mut();
  // A change for device 0 or for another device than the current output is dropped silently, as
  // the function has no result to report it.
  if (device != 0 && device == s.output) s.muted = muted;
}

extern "C" float dc_output_volume(uint32_t device) {
  auto s = dc_state();
  // An output without a volume control answers -1 just like a wrong device, so a caller can't tell
  // the two apart.
  if (device == 0 || device != s.output || !s.has_volume) return -1.0f;
  return s.volume;
}

extern "C" void dc_set_output_volume(uint32_t device, float volume) {
  std::lock_guard lock(quill::native::fake::g_mutex);
  auto& s = quill::native::fake::dc_mut();
  // The value is stored as given, without clamping.
  if (device != 0 && device == s.output && s.has_volume) s.volume = volume;
}

extern "C" void dc_on_wake(dc_wake_fn cb, void* ctx) {
  if (!cb) return;
  auto& w = quill::native::fake::wake();
  std::lock_guard lock(w.mutex);
  // Duplicates are kept: the same pair registered twice is called twice per wake.
  w.callbacks.emplace_back(cb, ctx);
}

extern "C" void dc_on_inputs_changed(dc_inputs_changed_fn cb, void* ctx) {
  if (!cb) return;
  auto& c = quill::native::fake::inputs_changed();
  std::lock_guard lock(c.mutex);
  c.callbacks.emplace_back(cb, ctx);
}
