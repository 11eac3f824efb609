// Application updates in two steps: download_update asks the updater for a newer release,
// downloads its archive, checks its signature and keeps the bytes; install_downloaded_update
// later installs the kept bytes and restarts the program.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace quill::commands {

// The last downloaded and verified update archive with the version its signature names.
// Registered empty at start; a later download replaces it; nothing empties it.
// Beside it, the offer whose archive last failed its signature check: while the manifest offers
// that same release (version, address and signature), it is refused again without being
// downloaded; any other answer of the manifest forgets it.
struct PendingUpdate {
  struct Kept {
    std::string bytes;
    std::string version;
  };
  struct Refused {
    std::string version;
    std::string url;
    std::string signature;
  };
  std::mutex mutex;
  std::optional<Kept> kept;
  std::optional<Refused> refused;
};

// Sends the counted dictation words before an install restarts the program (giving up after
// 5 s). Registered by whoever counts them; without one nothing is sent.
struct WordFlush {
  std::function<void()> flush_now;
};

inline constexpr std::string_view NO_DOWNLOADED_UPDATE = "No downloaded update available";
inline constexpr std::string_view UPDATE_WITHDRAWN = "Update no longer available";
// What download_update answers for an archive that fails its signature check (or whose signature
// is for another release), filled with the offered version. The interface shows it as it is.
inline constexpr std::string_view UPDATE_SIGNATURE_FAILED =
    "The download of version {} failed its signature check, so Quill won't install it.";

// A copy of the kept archive, or "No downloaded update available".
std::expected<PendingUpdate::Kept, std::string> pending_bytes(PendingUpdate& pending);

// Why this build can't update (no signing key for updates), or null when it can: the interface
// then neither checks nor offers to.
void arm_updates_unavailable(shell::App& app, shell::CommandCall& call);
void arm_download_update(shell::App& app, shell::CommandCall& call);
void arm_install_downloaded_update(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
