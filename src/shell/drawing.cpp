#include "shell/drawing.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "util/log.h"

namespace quill::shell {

namespace {

// Mesa reads a boolean variable as false for these words and true for any other non-empty value.
bool asks_for_software(const char* value) {
  if (!value || !*value) return false;
  constexpr std::array<const char*, 5> no{"0", "n", "no", "f", "false"};
  for (const char* word : no)
    if (::strcasecmp(value, word) == 0) return false;
  return true;
}

bool render_node_opens(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!std::string_view(entry.path().filename().native()).starts_with("renderD")) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

}  // namespace

bool gpu_drawing(const std::filesystem::path& dri_folder, const char* always_software) {
  return !asks_for_software(always_software) && render_node_opens(dri_folder);
}

bool gpu_drawing() {
  static const bool gpu = [] {
    const bool on = gpu_drawing("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
    if (!on)
      util::logger("shell")->info(
          "shell: no graphics processor to draw with; pages are drawn on the processor");
    return on;
  }();
  return gpu;
}

}  // namespace quill::shell
