/*
 * Answers the recording, microphone and audio commands by binding what they need and handing it to
 * the capture functions. A refused binding ends the arm before any work starts. Work that waits on
 * a device or on the meeting controller moves to the blocking pool with its own copies of the
 * values and the reply; the other arms answer before they return. Pause, resume, mute and keep
 * share one template that queues a message, so their null reply does not say that the controller
 * has acted on it.
 */
#include "commands/capture_commands.h"

#include <optional>
#include <string>

#include "capture/audio_store.h"
#include "capture/commands.h"
#include "capture/mic_choice.h"
#include "capture/notes.h"
#include "capture/notes_mic.h"
#include "capture/system_audio_thread.h"
#include "commands/binding.h"
#include "commands/maintenance.h"
#include "platform/native/devices.h"
#include "util/runtime.h"

namespace quill::commands {

// Statuses other than 3 and 0 fall through to "denied", so an unexpected one such as -1 is not
// taken for access.
std::string_view mic_permission_word(std::int32_t status) {
  if (status == 3) return "allowed";
  if (status == 0) return "not_asked";
  return "denied";  // restricted and refused alike
}

// Declares a variable that holds the whole result, so users write *var for the value. It expands
// to several statements with a plain return, so it fits only in a function returning void that has
// `call` in scope, and not as the body of an if without braces.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

namespace {

// Runs `work` on the blocking pool and answers the call with what it gives.
template <class F>
void on_blocking_pool(shell::CommandCall& call, F work) {
  // The task can run after the arm has returned, so it keeps its own copy of the reply and does
  // not touch the call.
  shell::Reply reply = call.reply;
  std::string name = call.name;
  // When the pool refuses the task, `work` does not run and the refusal below is the answer, so
  // the call isn't left waiting. The lambda is mutable because `work` takes the reply by non-const
  // reference.
  if (!util::runtime().spawn_blocking([reply, work = std::move(work)]() mutable { work(reply); }))
    reply.error(name + " can't run: the application is closing");
}

// The function to send with is a template argument, so each message command is one instantiation.
// In **tx the first star opens the binding's result and the second the shared pointer.
template <void (*Send)(const notes::NotesTx&)>
void send_only(shell::App& app, shell::CommandCall& call) {
  BIND(tx, shared<notes::NotesTx>(app, call, "tx"));
  Send(**tx);  // a controller that has ended loses the message without a word
  call.reply.ok(nullptr);
}

}  // namespace

void arm_start_notes_recording(shell::App& app, shell::CommandCall& call) {
  BIND(tx, shared<notes::NotesTx>(app, call, "tx"));
  BIND(local_only, arg<bool>(call, "localOnly"));
  BIND(note_id, opt_arg<std::int64_t>(call, "noteId"));
  // A wipe or an install that runs refuses the start; one that begins meanwhile waits for the
  // controller's answer, by which the recording counts as busy.
  BIND(starting, begin_recording_start());
  // The start guard is bound last, so a bad argument is refused without taking it. It then moves
  // into the task and lives until the task is done, which is after the controller's answer. The
  // copied tx pointer keeps the sending end alive for as long.
  on_blocking_pool(call,
                   [tx = *tx, local_only = *local_only, note_id = *note_id,
                    starting = std::move(*starting)](shell::Reply& reply) {
                     auto r = notes::start_notes_recording(*tx, local_only, note_id);
                     if (r) return (void)reply.ok(std::move(*r));
                     // A controller that went away with the request unanswered is a closed channel
                     // too.
                     if (r.error() == notes::DROPPED_REPLY)
                       return (void)reply.error(std::string(notes::CLOSED_CHANNEL));
                     reply.error(std::move(r.error()));
                   });
}

void arm_pause_notes_recording(shell::App& app, shell::CommandCall& call) {
  send_only<notes::pause_notes_recording>(app, call);
}
void arm_resume_notes_recording(shell::App& app, shell::CommandCall& call) {
  send_only<notes::resume_notes_recording>(app, call);
}
void arm_toggle_notes_mic_mute(shell::App& app, shell::CommandCall& call) {
  send_only<notes::toggle_notes_mic_mute>(app, call);
}
void arm_keep_notes_recording(shell::App& app, shell::CommandCall& call) {
  send_only<notes::keep_notes_recording>(app, call);
}

void arm_keep_short_note(shell::App&, shell::CommandCall& call) {
  BIND(note_id, arg<std::int64_t>(call, "noteId"));
  // The reply is null whether or not this note is the one being waited for; another id signals
  // nothing.
  notes::keep_short_note(*note_id);
  call.reply.ok(nullptr);
}

void arm_open_notes_mic(shell::App& app, shell::CommandCall& call) {
  // Bound before tx, the other way round from the start command, so when both are missing the
  // refusal names the argument.
  BIND(chosen, arg<std::string>(call, "chosen"));
  BIND(tx, shared<notes::NotesTx>(app, call, "tx"));
  on_blocking_pool(call, [chosen = *chosen, tx = *tx](shell::Reply& reply) {
    auto r = notes_mic::open_notes_mic(chosen, *tx);
    if (!r) return (void)reply.error(std::move(r.error()));
    reply.ok(nullptr);
  });
}

void arm_close_notes_mic(shell::App&, shell::CommandCall& call) {
  // Also valid with no microphone open or with one still being opened: a stream that finishes
  // opening after this call is closed and not kept.
  notes_mic::close_notes_mic();
  call.reply.ok(nullptr);
}

void arm_check_mic(shell::App&, shell::CommandCall& call) {
  // Absent and null both reach check_mic as none. Its errors, such as "denied" and "not_found", go
  // back to the interface unchanged.
  BIND(chosen, opt_arg<std::string>(call, "chosen"));
  on_blocking_pool(call, [chosen = *chosen](shell::Reply& reply) {
    auto r = notes_mic::check_mic(chosen);
    if (!r) return (void)reply.error(std::move(r.error()));
    reply.ok(nullptr);
  });
}

void arm_mic_permission(shell::App&, shell::CommandCall& call) {
  // Opening the default microphone blocks: never on the thread that delivers the call.
  on_blocking_pool(call, [](shell::Reply& reply) {
    reply.ok(std::string(mic_permission_word(notes_mic::mic_access())));
  });
}

void arm_list_mics(shell::App&, shell::CommandCall& call) {
  call.reply.ok(Json(mic_choice::list_mics()));
}

void arm_set_mic_pick(shell::App&, shell::CommandCall& call) {
  BIND(chosen, arg<std::string>(call, "chosen"));
  mic_choice::set_pick(std::move(*chosen));
  call.reply.ok(nullptr);
}

void arm_mic_in_use(shell::App&, shell::CommandCall& call) {
  BIND(chosen, arg<std::string>(call, "chosen"));
  // With no inputs at all the answer is null and not an error.
  call.reply.ok(mic_choice::mic_in_use(*chosen));
}

void arm_capture_live(shell::App&, shell::CommandCall& call) {
  call.reply.ok(system_audio::capturing());
}

void arm_set_keep_audio(shell::App& app, shell::CommandCall& call) {
  BIND(keep, arg<bool>(call, "keep"));
  BIND(audio, shared<audio_store::AudioStore>(app, call, "audio"));
  notes::set_keep_audio(**audio, *keep);
  call.reply.ok(nullptr);
}

#undef BIND

}  // namespace quill::commands
