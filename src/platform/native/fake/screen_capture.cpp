// The sc_ family from a fixed picture that tests set.
#include "platform/native/screen_capture.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/native/fake/screen_capture_fake.h"

namespace quill::native::fake {
namespace {
std::mutex mutex;
std::optional<std::string> picture;
int taken = 0;
}  // namespace

void set_screenshot(std::optional<std::string> jpeg) {
  std::lock_guard lock(mutex);
  picture = std::move(jpeg);
}

int screenshot_count() {
  std::lock_guard lock(mutex);
  return taken;
}

}  // namespace quill::native::fake

extern "C" uint8_t* sc_capture_screen(uint32_t* len) {
  using namespace quill::native::fake;
  if (!len) return nullptr;
  *len = 0;
  std::lock_guard lock(mutex);
  // Counted before the picture is checked, so a failed capture counts as well. A call with a null
  // len returns earlier and doesn't. set_screenshot leaves the count alone.
  ++taken;
  if (!picture || picture->empty()) return nullptr;
  // The caller owns this malloc block and must release it with free.
  auto* out = static_cast<uint8_t*>(std::malloc(picture->size()));
  if (!out) return nullptr;
  std::memcpy(out, picture->data(), picture->size());
  *len = static_cast<uint32_t>(picture->size());
  return out;
}
