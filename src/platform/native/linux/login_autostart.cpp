// The hl_ family on the XDG autostart entry, written by the shell's Autostart (the one writer of
// that entry), for this executable and the bundle identifier.
#include "platform/native/login_autostart.h"

#include <cstring>
#include <filesystem>
#include <string>

#include "quill/build_settings.h"
#include "shell/components.h"
#include "util/process.h"

namespace {

quill::shell::Autostart entry() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return quill::shell::Autostart(ec ? std::filesystem::path("quill") : exe, quill::build::BUNDLE_ID,
                                 "Quill");
}

}  // namespace

extern "C" int32_t hl_login_status(void) {
  auto enabled = entry().is_enabled();
  return enabled && *enabled ? HL_ENABLED : HL_NOT_REGISTERED;
}

extern "C" bool hl_login_set(bool enable, char* err, size_t err_size) {
  auto item = entry();
  auto done = enable ? item.enable() : item.disable();
  if (done) return true;
  if (err && err_size > 0) {
    const std::string& text = done.error().empty() ? std::string("unknown error") : done.error();
    const std::size_t n = std::min(text.size(), err_size - 1);
    std::memcpy(err, text.data(), n);
    err[n] = '\0';
  }
  return false;
}

extern "C" void hl_open_login_items(void) {
  auto folder = entry().entry_path().parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string path = folder.string();
  (void)quill::util::spawn_detached({"xdg-open", path});
}
