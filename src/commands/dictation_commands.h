// The dictation side of the interface's commands: rescuing text that could not be pasted,
// deleting one dictation, the snippets, the speech-engine flag and two appearance settings.
// None of them writes "settings.json": the interface stores the settings itself.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/bar.h"
#include "dictation/event.h"
#include "engine/stt.h"
#include "shell/shell.h"
#include "store/history.h"
#include "util/clock.h"
#include "util/json.h"

namespace quill::commands {

// Writes plain text to the clipboard; false when it failed (the writer logs why).
using ClipboardWriter = std::function<bool(std::string_view)>;

// Takes the unpasted text out of the bar (under the bar lock) and writes it to the clipboard
// outside that lock, once more after 50 ms when the first write fails. The clipboard is served
// on the main thread, which may itself wait for the bar lock, so the lock is never held across
// the writes. The text is gone afterwards whatever happened: a second call answers false.
bool copy_unpasted(dictation::VoiceBar& bar, const ClipboardWriter& write, util::Clock& clock);

// A snippet as the interface sends it: {"trigger", "text"} or [trigger, text].
std::expected<dictation::Snippet, std::string> snippet_from_json(const util::Json& value);

// {"engine", "hardware_class"}, in that order.
util::Json engine_assignment(engine::Engine engine, engine::select::HardwareClass hardware_class);

// The main window's taskbar entry: shown when `on`, left out otherwise. A refusal is ignored.
void set_show_in_dock(shell::App& app, bool on);

void arm_copy_unpasted(shell::App& app, shell::CommandCall& call);
void arm_delete_dictation(shell::App& app, shell::CommandCall& call);
void arm_set_snippets(shell::App& app, shell::CommandCall& call);
void arm_set_stt_flag(shell::App& app, shell::CommandCall& call);
void arm_set_show_bar_always(shell::App& app, shell::CommandCall& call);
void arm_set_show_in_dock(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
