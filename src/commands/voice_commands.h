// The voice-model commands: the setup's status and progress, a retry, and the speech language.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/event.h"
#include "engine/stt.h"
#include "engine/voice_model/setup.h"
#include "shell/shell.h"
#include "util/channel.h"
#include "util/json.h"

namespace quill::commands {

// The latest voice state of the voice-model setup, as the shared object "status" holds it.
using VoiceStatusCell = util::WatchReceiver<engine::voice_model::VoiceState>;

// The state as the interface reads it: {"status": "preparing" | "ready" | "failed" |
// "unavailable", "reason": why (failed or unavailable) or null, "retry": whether a retry can
// run, "triedAt": when a failed attempt was made (ms since the Unix epoch) or null}.
util::Json voice_state_json(const engine::voice_model::VoiceState& state);

// How much of the current engine's and the voice-activity model's bytes are on disk, 0 to 100;
// none when the models folder's manifest is missing, unsigned by `pubkey`, or lacks a model.
std::optional<int> voice_progress(const std::filesystem::path& models_dir, std::string_view pubkey,
                                  const engine::stt::Selection& selection);

// "auto" or one of Whisper's codes (letter case counts); the selection takes it (file, language,
// engine; the engine's followers woken only on a change) and the dictation worker is told the
// language now in use.
std::expected<void, std::string> set_voice_language(engine::stt::Selection& selection,
                                                    const dictation::EventSender& dictation,
                                                    const std::string& lang);

void arm_get_voice_state(shell::App& app, shell::CommandCall& call);
void arm_get_voice_status(shell::App& app, shell::CommandCall& call);
void arm_get_voice_progress(shell::App& app, shell::CommandCall& call);
void arm_retry_voice_setup(shell::App& app, shell::CommandCall& call);
void arm_set_voice_language(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
