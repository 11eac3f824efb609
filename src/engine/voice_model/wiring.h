// Connects the voice-model setup task to the speech engine: the engine selection it follows and
// the engine cache's report of a failed load.
#pragma once

#include <memory>

#include "engine/stt.h"
#include "engine/voice_model/setup.h"
#include "engine/voice_model/verified.h"

namespace quill::engine::voice_model {

// A follower of the selection's chosen engine, by model id (the engine's name).
std::unique_ptr<EngineFollower> follow_selection(const stt::Selection& selection);

// Sends every failed engine load to `reverify` (the process-wide REVERIFY unless given).
void route_load_failures(Reverify& reverify = REVERIFY);

}  // namespace quill::engine::voice_model
