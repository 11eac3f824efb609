// The controller's own state and the steps of a start and a stop. Internal to the capture.
#pragma once

#include <memory>

#include "capture/controller.h"
#include "capture/recording.h"

namespace quill::notes {

struct ControllerState {
  ControllerDeps deps;
  system_audio::Tx system_audio;
  audio_store::SlotHandle slot = std::make_shared<audio_store::WriterSlot>();
  std::unique_ptr<Recording> rec;
  NotesTx esc_tx;
  util::Clock::TimePoint next_tick;
  // The microphone follow: when the next is due, and whether one still runs.
  util::Clock::TimePoint next_follow;
  std::shared_ptr<std::atomic<bool>> following = std::make_shared<std::atomic<bool>>(false);
};

struct StartRequest {
  bool quick = false;
  bool local_only = false;
  engine::Engine engine = engine::Engine::Parakeet;
  std::optional<std::int64_t> note_id;
};

// Closes the meetings left recording but those this program records (audio judged in `audio`'s
// folder when there is one).
std::vector<std::int64_t> close_left_recording(
    const NotesHandle& store, const std::shared_ptr<audio_store::AudioStore>& audio);
// Sends an event to every window, ignoring a failure to send.
void emit_all(shell::App* app, std::string_view event, const util::Json& payload);

void finish_recovered(const Desk& desk, std::int64_t note_id);
// After a stop that could neither finish its note nor close it, how long until the close is tried
// again: the first wait, doubled each time up to the longest.
inline constexpr auto CLOSE_RETRY_FIRST = std::chrono::seconds(15);
inline constexpr auto CLOSE_RETRY_MOST = std::chrono::minutes(5);
void apply_cleanup_mode(const NotesHandle& store, std::int64_t note_id, bool local_only,
                        const cleanup::CleanupTx& cleanup);
std::expected<std::unique_ptr<Recording>, std::string> start_recording(ControllerState& c,
                                                                       const StartRequest& req);
void set_up_capture(ControllerState& c, Recording& rec, bool local_only);
// The far-end keep file, when the speaker models are there.
void open_them_keep(const ControllerDeps& deps, Recording& rec);
// The participant-name poller, for a supported call application that is running.
void start_name_poller(const ControllerDeps& deps, Recording& rec);

// One message, as the controller's loop handles it (failures escape to the caller).
void handle_message(ControllerState& c, Msg& m);
// The Escape claim step of a loop turn.
void claim_escape(ControllerState& c);

// The status tick; true when it stopped the recording.
void tick(ControllerState& c);
// The microphone follow step of a tick: starts deps.follow_mic when due and none runs.
void follow_mic(ControllerState& c);
// Stop path: hands the recording to a finisher thread and returns its note id.
std::int64_t stop_recording(ControllerState& c, std::unique_ptr<Recording> rec);

// Body of the discard thread of a quick voice note; the busy guard goes last.
void discard_memo(std::unique_ptr<Recording> rec, NotesHandle store,
                  std::shared_ptr<audio_store::AudioStore> audio, std::int64_t note_id);

// Completes once the speaker-pass queue has run every job queued before.
util::OneShotReceiver<bool> after_speaker_passes();
// The notes pass of a kept too-short note, after its speaker pass.
void finish_kept(const Desk& desk, std::int64_t note_id);

// The lag at percentile `p` (nearest rank); 0 for no lags.
std::uint64_t lag_percentile(std::vector<std::uint64_t> lags, std::size_t p);

// The words of the lines at or after `since_ms`, "[Resumed]" markers left out.
std::uint32_t count_words_since(const std::vector<store::Line>& lines, std::int64_t since_ms);
std::uint32_t count_words(std::string_view text);

}  // namespace quill::notes
