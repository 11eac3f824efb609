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
    // A test and diagnostic switch: QUILL_GPU_DRAWING=1 draws with OpenGL even on Mesa's software
    // renderer, 0 draws on the processor.
    if (const char* forced = std::getenv("QUILL_GPU_DRAWING");
        forced && (std::string_view(forced) == "0" || std::string_view(forced) == "1")) {
      const bool on = std::string_view(forced) == "1";
      util::logger("shell")->info("shell: pages are drawn {} (QUILL_GPU_DRAWING)",
                                  on ? "with OpenGL" : "on the processor");
      return on;
    }
    const bool on = gpu_drawing("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
    if (!on)
      util::logger("shell")->info(
          "shell: no graphics processor to draw with; pages are drawn on the processor");
    return on;
  }();
  return gpu;
}

}  // namespace quill::shell
