// The interface's log commands: start-up moments and fired questions written into the core's
// log beside its own performance lines, and the render errors its pages caught. All run on the
// command thread and answer null.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace quill::commands {

using LaunchInstant = std::chrono::steady_clock::time_point;

// Page text as it may enter the log: backslash, CR, LF, tab, every other control character
// (C0, DEL, C1) and the Unicode line and paragraph separators are written as escapes, so a page
// can never start a line of its own (which the log export would take for the core's). All page
// text bound for the log goes through here.
std::string page_text(std::string_view text);

// The safe form of a start-up step for a performance name: "first paint" gives first_paint;
// more than 32 bytes or any character but a-z, 0-9, "-" and the space gives "other".
std::string perf_step(std::string_view step);

// One question that Live Answers fired (`fired`: an object of seven fields, or the same seven
// values as an array in order).
struct Fired {
  std::int64_t end_ms = 0;
  std::int64_t fired_ms = 0;
  std::int64_t wait_ms = 0;
  std::optional<std::string> held_by;  // "own verdict", "partial hold" or "cooldown"
  std::int64_t held_ms = 0;
  bool jev = false;
  bool again = false;
};
std::expected<Fired, std::string> read_fired(const shell::Json& value);

// The commands' arms: bind, write, answer. `launch` is the launch clock's instant.
void log_startup(shell::CommandCall& call, LaunchInstant launch);
void log_question_fired(shell::CommandCall& call, LaunchInstant launch);

// A render error that a page's error boundary caught: `message` (the error's first line) and
// `stack` (the names of the components it was thrown under, innermost first), both texts. One
// line at error level naming the calling window as the shell knows it; each text is cut to a
// bounded length and escaped, so nothing the page sends can start a line of its own.
inline constexpr std::size_t RENDER_ERROR_MESSAGE_CHARS = 300;
inline constexpr std::size_t RENDER_ERROR_STACK_CHARS = 600;
void log_render_error(shell::CommandCall& call);

}  // namespace quill::commands
