// Changing a meeting from outside a recording: a meeting planned ahead, its planned time, the
// user's own title, and corrections of transcript lines with the dictionary word they suggest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace quill::commands {

// The largest time the interface's dates can hold.
inline constexpr std::int64_t MAX_PLANNED_AT = 8'640'000'000'000'000;
inline constexpr std::size_t MAX_TITLE_CHARS = 100;

// The dictionary entry an edit of a line from `old_text` to `new_text` suggests: the written
// word alone, "{heard} -> {meant}", or none (also when `entries` already spell it that way).
std::optional<std::string> dictionary_suggestion(std::string_view old_text,
                                                 std::string_view new_text,
                                                 std::span<const std::string> entries);

void arm_prepare_note(shell::App& app, shell::CommandCall& call);
void arm_set_planned_at(shell::App& app, shell::CommandCall& call);
void arm_rename_note(shell::App& app, shell::CommandCall& call);
void arm_edit_transcript_line(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
