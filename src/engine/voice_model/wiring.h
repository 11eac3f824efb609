// Connects the voice-model setup task to the speech engine: the engine selection it follows, the
// engine cache's report of a failed load, and the load check after one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/stt.h"
#include "engine/voice_model/setup.h"
#include "engine/voice_model/verified.h"

namespace quill::engine::voice_model {

// A follower of the selection's chosen engine, by model id (the engine's name).
std::unique_ptr<EngineFollower> follow_selection(const stt::Selection& selection);

// An engine's failed load as the setup task hears of it: the model is not at fault when what
// runs it is missing or unusable (the Whisper runner's library failures).
LoadProblem load_problem(Engine engine, const TranscribeError& error);

// Sends every failed engine load to `reverify` (the process-wide REVERIFY unless given).
void route_load_failures(Reverify& reverify = REVERIFY);

// The setup task's load check: the model id's engine loaded from `models_dir` through the shared
// engine cache (which keeps it for its users); a model id that names no engine fails.
std::function<std::optional<LoadProblem>(const std::string& model_id)> check_through_cache(
    std::filesystem::path models_dir);

}  // namespace quill::engine::voice_model
