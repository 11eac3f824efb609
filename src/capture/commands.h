// The bodies of the recording commands: functions of their bound arguments and state. The
// command table binds them; the three with a reply block until the controller answers, so the
// dispatcher runs them off the interface's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "capture/audio_store.h"
#include "capture/notes.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/json.h"

namespace quill::shell {
class App;
}

namespace quill::notes {

inline constexpr std::string_view CLOSED_CHANNEL = "sending on a closed channel";
inline constexpr std::string_view DROPPED_REPLY = "channel closed";

// The note id, or the refusal.
std::expected<util::Json, std::string> start_notes_recording(const NotesTx& tx, bool local_only,
                                                             std::optional<std::int64_t> note_id);
std::expected<util::Json, std::string> stop_notes_recording(const NotesTx& tx);
// {"started": id}, {"stopped": id} or "ignored".
std::expected<util::Json, std::string> toggle_quick_note(const NotesTx& tx, bool other_live,
                                                         bool local_only);
util::Json quick_reply_json(const QuickNoteReply& reply);

// Send-only commands: the message is queued (or dropped when the controller is gone).
void pause_notes_recording(const NotesTx& tx);
void resume_notes_recording(const NotesTx& tx);
void toggle_notes_mic_mute(const NotesTx& tx);
void notes_mic_reopened(const NotesTx& tx);
void bookmark_notes_recording(const NotesTx& tx);
void keep_notes_recording(const NotesTx& tx);

// A too-short note waiting for its 5 s keeps when this arrives for it.
void keep_short_note(std::int64_t note_id);
// Live answers were started during this note.
void live_answers_started(std::int64_t note_id);
// A to-do typed by the user; emits "todos-changed" with its id.
std::expected<std::int64_t, std::string> add_todo(shell::App& app,
                                                  store::StoreHandle<store::NotesStore> store,
                                                  const std::string& text,
                                                  std::optional<std::string> due,
                                                  std::optional<std::int64_t> note_id,
                                                  std::optional<std::int64_t> at_ms);
void set_keep_audio(audio_store::AudioStore& audio, bool keep);

}  // namespace quill::notes
