// Quill runs as the user whose desktop it serves, never as root: it shows web pages, reads
// documents and installs updates, which as root could change anything on the computer, and what
// it saved in a user's folders would then belong to root and no longer open for that user. Test
// runs, which CI makes as root on a desktop of their own, set QUILL_ALLOW_ROOT=1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::util {

inline constexpr std::string_view ALLOW_ROOT_VARIABLE = "QUILL_ALLOW_ROOT";

// How this process was started, as far as running as root goes.
struct RootStart {
  bool root = false;     // the effective user is root
  bool allowed = false;  // QUILL_ALLOW_ROOT is "1"
  // The user whose desktop it was started on: the one sudo, pkexec or doas ran it for, or the
  // owner of the runtime folder (XDG_RUNTIME_DIR) when that isn't root. Empty when none is known.
  std::string desktop_user;

  // This process's start.
  static RootStart of_process();
};

// What stops a start as root (the reason, for standard error), none when it may go on.
std::optional<std::string> root_refusal(const RootStart& start);

}  // namespace quill::util
