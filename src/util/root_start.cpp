#include "util/root_start.h"

#include <cstdlib>

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::util {
namespace {

std::string_view env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string user_name(uid_t uid) {
  if (const passwd* p = ::getpwuid(uid); p && p->pw_name && *p->pw_name) return p->pw_name;
  return fmt::format("user {}", uid);
}

}  // namespace

RootStart RootStart::of_process() {
  RootStart start;
  start.root = ::geteuid() == 0;
  start.allowed = env_text(ALLOW_ROOT_VARIABLE.data()) == "1";
  if (!start.root) return start;
  if (auto sudo = env_text("SUDO_USER"); !sudo.empty() && sudo != "root") {
    start.desktop_user = sudo;
  } else if (auto doas = env_text("DOAS_USER"); !doas.empty() && doas != "root") {
    start.desktop_user = doas;
  } else if (auto pkexec = env_text("PKEXEC_UID"); !pkexec.empty() && pkexec != "0") {
    const std::string text(pkexec);
    char* end = nullptr;
    const unsigned long uid = std::strtoul(text.c_str(), &end, 10);
    if (end && *end == '\0') start.desktop_user = user_name(static_cast<uid_t>(uid));
  } else if (auto runtime = env_text("XDG_RUNTIME_DIR"); !runtime.empty()) {
    struct stat st {};
    if (::stat(std::string(runtime).c_str(), &st) == 0 && st.st_uid != 0)
      start.desktop_user = user_name(st.st_uid);
  }
  return start;
}

std::optional<std::string> root_refusal(const RootStart& start) {
  if (!start.root || start.allowed) return std::nullopt;
  constexpr std::string_view why =
      "it shows web pages, reads documents and installs updates, which as root could change "
      "anything on this computer";
  // The override is named, so that whoever meets the refusal in a test run knows the way, and
  // what it is for, so that nobody takes it for the way to use Quill.
  const std::string override_use = fmt::format(
      " {}=1 lets it run as root all the same: that is for test runs on a desktop of their own, "
      "as CI makes them.",
      ALLOW_ROOT_VARIABLE);
  if (!start.desktop_user.empty())
    return fmt::format(
        "Quill was started as root on the desktop of {0}. It doesn't run so: {1}, and the files it "
        "saved in {0}'s folders would belong to root and no longer open for {0}. Start Quill as "
        "{0}, without sudo.{2}",
        start.desktop_user, why, override_use);
  return fmt::format(
      "Quill doesn't run as root: {}, and its data would belong to root. Start Quill as your own "
      "user.{}",
      why, override_use);
}

}  // namespace quill::util
