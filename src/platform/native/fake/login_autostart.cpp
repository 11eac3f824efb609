// The fake hl_ functions.
#include "platform/native/login_autostart.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/native/fake/login_autostart_fake.h"

namespace quill::native::fake {
namespace {
std::mutex g_hl_mutex;
HlState& hl_mut() {
  static HlState s;
  return s;
}
}  // namespace

void reset_hl() { set_hl_state({}); }

HlState hl_state() {
  std::lock_guard lock(g_hl_mutex);
  return hl_mut();
}

void set_hl_state(HlState s) {
  std::lock_guard lock(g_hl_mutex);
  hl_mut() = std::move(s);
}

}  // namespace quill::native::fake

namespace fake = quill::native::fake;

extern "C" int32_t hl_login_status(void) {
  std::lock_guard lock(fake::g_mutex);
  return fake::hl_mut().status;
}

extern "C" bool hl_login_set(bool enable, char* err, size_t err_size) {
  std::lock_guard lock(fake::g_mutex);
  auto& s = fake::hl_mut();
  // Recorded before the outcome is known, so failed changes are in the list too.
  s.set_calls.push_back(enable);
  if (!s.set_error) {
    s.status = enable ? HL_ENABLED : HL_NOT_REGISTERED;
    return true;
  }
  // Without status_after_failure a failed change leaves the status alone. set_error isn't used up,
  // so later calls fail as well until a test sets the state again.
  if (s.status_after_failure) s.status = *s.status_after_failure;
  if (err && err_size > 0) {
    // One byte is kept for the terminator: with err_size 5, "denied" is cut to "deni" plus the
    // NUL.
    const std::size_t n = std::min(s.set_error->size(), err_size - 1);
    std::memcpy(err, s.set_error->data(), n);
    err[n] = '\0';
  }
  return false;
}

extern "C" void hl_open_login_items(void) {
  std::lock_guard lock(fake::g_mutex);
  ++fake::hl_mut().open_calls;
}
