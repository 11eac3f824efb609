/*
 * Carries the interface's recording commands to the controller and brings its answers back as
 * JSON. Commands with a reply send a message that holds a one-shot sender and block on the
 * matching receiver; the others queue a message and return, so their callers learn nothing of the
 * outcome. The remaining functions skip the channel: they act on shared waiting state, the notes
 * store or the audio store directly.
 */
#include "capture/commands.h"

#include <atomic>
#include <mutex>

#include "capture/finisher_state.h"
#include "shell/shell.h"

namespace quill::notes {
namespace {

// Blocks until the handler answers, so calling it on the controller's own thread would wait
// forever. There are two failures besides a refusal: the send fails when the channel is closed,
// and the wait comes back empty when the reply sender is destroyed unused, for example because the
// handler threw.
template <class T>
std::expected<T, std::string> ask(const NotesTx& tx, auto make_msg) {
  auto [reply, answer] = util::make_oneshot<std::expected<T, std::string>>();
  if (!tx.send(make_msg(std::move(reply)))) return std::unexpected(std::string(CLOSED_CHANNEL));
  auto got = answer.wait();
  if (!got) return std::unexpected(std::string(DROPPED_REPLY));
  return std::move(*got);
}

}  // namespace

std::expected<util::Json, std::string> start_notes_recording(const NotesTx& tx, bool local_only,
                                                             std::optional<std::int64_t> note_id) {
  auto r = ask<std::int64_t>(tx, [&](util::OneShotSender<IdReply> reply) {
    return Msg(msg::Start{note_id, std::move(reply), local_only});
  });
  if (!r) return std::unexpected(r.error());
  return util::Json(*r);
}

std::expected<util::Json, std::string> stop_notes_recording(const NotesTx& tx) {
  auto r = ask<std::int64_t>(
      tx, [](util::OneShotSender<IdReply> reply) { return Msg(msg::Stop{std::move(reply)}); });
  if (!r) return std::unexpected(r.error());
  return util::Json(*r);
}

// A default-constructed reply counts as ignored, and its note id is left out of the JSON.
util::Json quick_reply_json(const QuickNoteReply& reply) {
  switch (reply.kind) {
    case QuickNoteReply::Kind::Started:
      return util::Json{{"started", reply.note_id}};
    case QuickNoteReply::Kind::Stopped:
      return util::Json{{"stopped", reply.note_id}};
    case QuickNoteReply::Kind::Ignored:
      break;
  }
  return util::Json("ignored");
}

std::expected<util::Json, std::string> toggle_quick_note(const NotesTx& tx, bool other_live,
                                                         bool local_only) {
  auto r = ask<QuickNoteReply>(tx, [&](util::OneShotSender<QuickReply> reply) {
    return Msg(msg::QuickNoteToggle{std::move(reply), other_live, local_only});
  });
  if (!r) return std::unexpected(r.error());
  return quick_reply_json(*r);
}

void pause_notes_recording(const NotesTx& tx) { tx.send(msg::Pause{}); }
void resume_notes_recording(const NotesTx& tx) { tx.send(msg::Resume{}); }
void toggle_notes_mic_mute(const NotesTx& tx) { tx.send(msg::MuteToggle{}); }
void notes_mic_reopened(const NotesTx& tx) { tx.send(msg::MicReopened{}); }
void bookmark_notes_recording(const NotesTx& tx) { tx.send(msg::Bookmark{}); }
void keep_notes_recording(const NotesTx& tx) { tx.send(msg::Keep{}); }

// The lock covers both the comparison and the send, so the waiting note can't change in between.
// With note 7 waiting, a late keep for note 8 does nothing.
void keep_short_note(std::int64_t note_id) {
  auto& wait = keep_wait();
  std::lock_guard lock(wait.mutex);
  if (wait.note_id && *wait.note_id == note_id) wait.tx.send(true);
}

void live_answers_started(std::int64_t note_id) { live_answers().store(note_id); }

std::expected<std::int64_t, std::string> add_todo(shell::App& app,
                                                  store::StoreHandle<store::NotesStore> store,
                                                  const std::string& text,
                                                  std::optional<std::string> due,
                                                  std::optional<std::int64_t> note_id,
                                                  std::optional<std::int64_t> at_ms) {
  // The callback moves `due` out, so it may run only once. The event goes out only after the store
  // has accepted the to-do.
  auto id = store->with(
      [&](store::NotesStore& s) { return s.add_todo(note_id, text, std::move(due), at_ms); });
  if (!id) return std::unexpected(id.error().text());
  app.emit("todos-changed", util::Json(*id));
  return *id;
}

void set_keep_audio(audio_store::AudioStore& audio, bool keep) { audio.set_keep_audio(keep); }

}  // namespace quill::notes
