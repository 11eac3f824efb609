#include "platform/login_item.h"

#include <array>

#include "platform/native/login_autostart.h"
#include "util/text.h"

namespace quill::platform::login_item {

std::expected<void, std::string> set(bool enable) {
  std::array<char, 256> err{};
  if (hl_login_set(enable, err.data(), err.size())) return {};
  // Decoding and encoding again turns every broken sequence into U+FFFD.
  return std::unexpected(util::to_utf8(util::to_u32(err.data())));
}

}  // namespace quill::platform::login_item
