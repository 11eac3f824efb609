// The fake hn_ functions: they answer the status a test set and record every call.
#include "platform/native/notifications.h"

#include <mutex>

#include "platform/native/fake/notifications_fake.h"

namespace quill::native::fake {
namespace {
std::mutex g_hn_mutex;
HnState& hn_mut() {
  static HnState s;
  return s;
}
}  // namespace

// Goes back to the defaults of HnState, so the status becomes 2 again and the record is emptied.
void reset_hn() {
  std::lock_guard lock(g_hn_mutex);
  hn_mut() = {};
}

HnState hn_state() {
  std::lock_guard lock(g_hn_mutex);
  return hn_mut();
}

// Changes the status alone; the counters and the notifications recorded so far stay.
void set_hn_status(std::int32_t status) {
  std::lock_guard lock(g_hn_mutex);
  hn_mut().status = status;
}

}  // namespace quill::native::fake

namespace fake = quill::native::fake;

extern "C" void hn_setup(void) {
  std::lock_guard lock(fake::g_mutex);
  ++fake::hn_mut().setup_calls;
}

extern "C" int32_t hn_status(void) {
  std::lock_guard lock(fake::g_mutex);
  // The query counts itself. A test that reads through hn_state() instead leaves this counter
  // alone.
  ++fake::hn_mut().status_calls;
  return fake::hn_mut().status;
}

extern "C" void hn_request_permission(void) {
  std::lock_guard lock(fake::g_mutex);
  ++fake::hn_mut().permission_requests;
}

extern "C" void hn_notify(const char* title, const char* body) {
  std::lock_guard lock(fake::g_mutex);
  // A null title or body is recorded as an empty string, since a std::string can't be built from
  // null.
  fake::hn_mut().notifications.push_back({title ? title : "", body ? body : ""});
}
