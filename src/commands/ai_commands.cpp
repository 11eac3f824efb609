/*
 * Answers commands about stored answers, live answers, the to-do digest and focus, and a meeting's
 * prepared state. Arms that read or change notes fetch the shared store first and work inside its
 * with() callback; the others hand over to the capture, notification or finalizing code. Failures
 * become the reply's error text.
 */
#include "commands/ai_commands.h"

#include "ai/notes_finalize.h"
#include "capture/commands.h"
#include "commands/arm_support.h"
#include "commands/project_commands.h"
#include "platform/native/notifications.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {

namespace {
using store::NotesStore;
using Notes = store::SharedStore<NotesStore>;
using I64 = std::int64_t;
}  // namespace

void arm_list_answers(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(notes, (shared<Notes>(app, call, "store")));
  QUILL_BIND(note_id, arg<I64>(call, "noteId"));
  auto answers = (*notes)->with([&](NotesStore& s) { return s.answers(*note_id); });
  if (!answers) return (void)call.reply.error(answers.error().text());
  call.reply.ok(support::json_list(*answers));
}

void arm_live_answers_started(shell::App&, shell::CommandCall& call) {
  QUILL_BIND(note_id, arg<I64>(call, "noteId"));
  notes::live_answers_started(*note_id);
  call.reply.ok(nullptr);
}

void arm_allow_todo_digest(shell::App&, shell::CommandCall& call) {
  // Asks and returns at once; the answer shows later through notification_status.
  hn_request_permission();
  call.reply.ok(nullptr);
}

void arm_back_to_prepared(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(notes, (shared<Notes>(app, call, "store")));
  QUILL_BIND(note_id, arg<I64>(call, "noteId"));
  // The check and the change under one lock, so the meeting can't change in between.
  auto changed = (*notes)->with([&](NotesStore& s) -> std::expected<bool, std::string> {
    auto note = s.get_note(*note_id);
    if (!note) return std::unexpected(note.error().text());
    // Two different failures: an error means the store couldn't be read, while an empty note means
    // that no meeting has this id.
    if (!*note) return std::unexpected(std::string(MEETING_GONE));
    // False is no error: the meeting exists but isn't in a state that may go back, for example
    // because it has transcript lines.
    auto r = s.back_to_prepared(*note_id);
    if (!r) return std::unexpected(r.error().text());
    return *r;
  });
  if (!changed) return (void)call.reply.error(std::move(changed.error()));
  // Sent after with() has returned, so a listener that reads the store doesn't wait on a lock held
  // here.
  if (*changed) {
    try {
      // The change is already stored, so a failing listener must not turn the reply into an error.
      app.emit("note_updated", Json(*note_id));
    } catch (...) {
    }
  }
  call.reply.ok(*changed);
}

void arm_refresh_todo_focus(shell::App& app, shell::CommandCall& call) {
  auto done = ai::notes_finalize::refresh_focus(app);
  if (!done) return (void)call.reply.error(std::move(done.error()));
  call.reply.ok(nullptr);
}

}  // namespace quill::commands
