// The commands that belong to no feature: the clipboard, the feedback mail link, the log export,
// restarting, and the interface's own log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace quill::commands {

// ---- clipboard (GTK, on the main thread) ----

// Puts plain text on the clipboard.
std::expected<void, std::string> copy_text(shell::App& app, std::string text);
// Puts HTML (wrapped as a whole UTF-8 document) with a plain-text alternative on the clipboard.
std::expected<void, std::string> copy_rich(shell::App& app, std::string html, std::string text);
// The HTML document copy_rich offers.
std::string html_document(std::string_view body);

// ---- feedback mail ----

// Every byte but A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// "linux {os version} ({architecture of the build})".
std::string system_text();
// "mailto:{support}?subject=Quill%20feedback&body={encoded}" for the body
// "\n\nSent with: Quill {version} · {system text}".
std::string feedback_link(std::string_view support, std::string_view version,
                          std::string_view system);
std::string feedback_link();

// ---- log export ----

inline constexpr std::chrono::seconds EXPORT_WINDOW{1800};

// Seconds since the epoch (UTC) of an RFC 3339 date and time, none when `word` isn't one.
std::optional<std::int64_t> rfc3339_seconds(std::string_view word);
// The lines of the two log files (older first; a missing file is none) whose time stamp is at or
// after `cutoff` (seconds since the epoch), with the untimed lines that follow a kept one, each
// followed by a line feed.
std::string recent_log_lines(const std::optional<std::string>& older,
                             const std::optional<std::string>& newer, std::int64_t cutoff);

// Where the export reads and writes; each part can be replaced (tests).
struct ExportPlaces {
  // The log folder: $XDG_STATE_HOME/<id>, else $HOME/.local/state/<id>; none without HOME.
  std::function<std::optional<std::filesystem::path>()> log_folder;
  // The user's Downloads folder, or the error text.
  std::function<std::expected<std::filesystem::path, std::string>()> downloads;
  // Shows the written file in the file manager; failures are only logged.
  std::function<void(const std::filesystem::path&)> reveal;
  // The wall-clock time of the export.
  std::function<std::chrono::system_clock::time_point()> now;
  static ExportPlaces of_system(std::string_view identifier);
};

// Writes the last 30 minutes of the log to "Quill log {%Y-%m-%d %H-%M}.txt" (local time) in the
// Downloads folder, through a temporary file and a rename, and answers the path.
std::expected<std::filesystem::path, std::string> export_logs(const ExportPlaces& places);

// ---- restart ----

// Whether a recording or its finishing is in progress. The meeting capture installs its check
// (its BUSY marker under that marker's lock); without one nothing counts as busy.
void set_busy_check(std::function<bool()> check);
bool recording_busy();

inline constexpr std::string_view STOP_RECORDING_FIRST = "Stop the recording first";

// Refuses while busy; otherwise removes the "running" marker of `app_data` (when known) and asks
// the shell to restart (the process then runs again after the exit steps).
std::expected<void, std::string> restart_app(shell::App& app,
                                             const std::optional<std::filesystem::path>& app_data);

// Starts the program again in place of this process: `exe` with `args` (args[0] first). Returns
// only on failure, with the system's error text.
std::string reexecute(const std::filesystem::path& exe, const std::vector<std::string>& args);

// ---- the interface's log lines ----

void log_notes_start(std::uint64_t total, std::uint64_t mic, std::uint64_t engine,
                     std::uint64_t window);
void log_shortcut_refused(std::string_view action, std::string_view key, std::string_view error);
void log_tour_fallback(std::string_view target);
// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace quill::commands
