// The fake dc_ functions.
#include "platform/native/dc.h"

#include <mutex>

#include "platform/native/fake/audio_fake.h"

namespace quill::native::fake {
namespace {
std::mutex g_mutex;
DcState& state() {
  static DcState s;
  return s;
}
}  // namespace

void reset_dc() { set_dc_state({}); }

DcState dc_state() {
  std::lock_guard lock(g_mutex);
  return state();
}

void set_dc_state(DcState s) {
  std::lock_guard lock(g_mutex);
  state() = std::move(s);
}

}  // namespace quill::native::fake

using quill::native::fake::dc_state;

// dc_state() hands back a copy, which lives until the loop ends, so the callback runs with no lock
// held and its name pointers stay valid while the loop runs.
extern "C" void dc_inputs(dc_input_fn cb, void* ctx) {
  if (!cb) return;
  for (const auto& in : dc_state().inputs)
    cb(ctx, in.name.c_str(), in.transport, in.is_default, in.builtin_mic);
}

extern "C" int32_t dc_mic_permission(void) { return dc_state().permission; }

extern "C" bool dc_ask_mic(void) {
  auto s = dc_state();
  // A refused request counts too. Only a yes moves the permission to 3; a no leaves it as it was.
  ++s.ask_calls;
  bool answer = s.ask_answer;
  if (answer) s.permission = 3;
  quill::native::fake::set_dc_state(s);
  return answer;
}

extern "C" bool dc_lid_closed(void) { return dc_state().lid_closed; }
