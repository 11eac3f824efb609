// The meeting controller: the one thread that owns the running recording. It takes every
// notes::Msg in arrival order, ticks at least every 100 ms (status, limits, countdowns, the
// automatic stop) and holds the Escape key while a quick voice note runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/audio_store.h"
#include "capture/call_names.h"
#include "capture/cleanup.h"
#include "capture/desk.h"
#include "capture/notes.h"
#include "capture/separation.h"
#include "capture/system_audio.h"
#include "engine/engine.h"
#include "engine/vad.h"
#include "metrics/probes.h"
#include "metrics/sink.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/clock.h"
#include "util/json.h"

namespace quill::shell {
class App;
}

namespace quill::notes {

using NotesHandle = store::StoreHandle<store::NotesStore>;

// Hands out the shared speech engine (waiting while it loads or another user holds it).
using EngineGetter =
    std::function<engine::TranscribeResult<engine::BoxedEngine>(engine::Engine engine)>;
// A new, independent voice-activity detector.
using VadLoader = std::function<engine::TranscribeResult<std::unique_ptr<engine::Vad>>()>;

// While no engine is ready: the refusal of a start as the voice state words it, and the short
// reason the voice bar shows under "Voice isn't set up" when voice won't come by itself (empty
// while it is still being set up: the bar then says "Getting ready").
struct VoiceNotReady {
  std::string refusal;
  std::string bar_reason;
};
inline constexpr std::string_view STILL_SETTING_UP =
    "Voice is still being set up. Try again in a few minutes.";

// Everything the controller is given for its life.
struct ControllerDeps {
  shell::App* app = nullptr;
  NotesHandle store;
  std::shared_ptr<audio_store::AudioStore> audio;
  // The Cloud switch.
  std::function<bool()> cloud_enabled;
  cleanup::CleanupTx cleanup;
  std::filesystem::path models_dir;
  // The keep folder of the far-end audio for speaker separation ("diarize").
  std::filesystem::path keep_dir;
  // The chosen engine when the voice setup is ready, none before.
  std::function<std::optional<engine::Engine>()> engine_ready;
  // What the voice state says while no engine is ready (default: still being set up).
  std::function<VoiceNotReady()> voice_not_ready;
  std::shared_ptr<std::atomic<bool>> esc_claimed = std::make_shared<std::atomic<bool>>(false);
  metrics::Sink metric_sink;
  Desk desk;
  // Starts the system-audio thread; none: the real capture thread.
  system_audio::Starter start_system_audio;
  // Defaults: the shared engine of the models folder, the Silero detector in
  // models/"silero-vad-v4".
  EngineGetter get_engine;
  VadLoader load_vad;
  // The custom dictionary's entries and the meeting language.
  std::function<std::vector<std::string>()> dictionary_words;
  std::function<std::optional<std::string>()> language;
  // One key of "settings.json"; none when missing or unreadable (default: the shell's settings
  // store).
  std::function<std::optional<util::Json>(std::string_view key)> setting;
  util::Clock* clock = &util::system_clock();
  // Resident memory and battery readings (the metrics probes unless replaced).
  std::function<std::optional<std::uint64_t>()> memory_probe;
  std::function<std::optional<metrics::BatteryState>()> battery_probe;
  // The call application's windows, for the participant-name poller (nothing read when empty).
  call_names::WindowReader call_windows;
  // Speaker separation over a recording's far-end audio, with the models of the given folder
  // (default: the engine's speaker models, loaded when the pass runs).
  std::function<Separate(const std::filesystem::path& models)> separation;
  // Moves the meeting microphone where it should be now: reopened when its stream failed (the
  // sound server went away and came back), moved when the inputs or the pick changed. While a
  // recording runs the controller calls it every MIC_FOLLOW of its clock on the blocking pool,
  // one call at a time, so the microphone follows without the page (default: mic_follower()).
  std::function<void()> follow_mic;
};

// How often a recording's microphone is followed by the controller.
inline constexpr auto MIC_FOLLOW = std::chrono::seconds(1);

// The controller's own follow_mic: notes_mic::follow_notes_mic, a failure logged when it differs
// from the last one. `seen` is given every result (tests watch the follows with it).
std::function<void()> mic_follower(
    std::function<void(const std::expected<bool, std::string>&)> seen = {});

// The controller's readiness check over the voice setup's state watch and the chosen-engine
// watch: the chosen engine once `is_ready` holds for the state, none before.
template <class State, class IsReady>
std::function<std::optional<engine::Engine>()> engine_ready(
    util::WatchReceiver<State> state, IsReady is_ready,
    util::WatchReceiver<engine::Engine> chosen) {
  return [state = std::move(state), is_ready, chosen = std::move(chosen)] {
    if (!is_ready(state.borrow())) return std::optional<engine::Engine>();
    return std::optional<engine::Engine>(chosen.borrow());
  };
}

// The thread body; returns when every sender of NotesTx has gone. `tx` is the Escape handler's
// own sender (the controller drops it on the way out).
void run_controller(NotesRx rx, NotesTx tx, ControllerDeps deps);

// Starts the controller on its own thread; the returned sender is the one to register.
NotesTx spawn_controller(ControllerDeps deps);

// The default title of a new note: "5 Mar, 14:07" in local time, English month names.
std::string date_title(std::int64_t unix_ms);

// Length limit by the "maxRecordingMinutes" setting: 60 min only for the integer 60.
std::int64_t length_limit_ms(const std::optional<util::Json>& max_minutes);

}  // namespace quill::notes
