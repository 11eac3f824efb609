/*
 * Turns recording, microphone and permission commands into calls on the capture and platform code,
 * and sends each outcome back through the call's reply. Arguments and shared objects are bound
 * first, and the first one that fails ends the command with its error. Work that waits moves to
 * the blocking pool, taking copies of what it needs, since the bound locals may be gone when it
 * runs.
 */
#include "commands/recording_commands.h"

#include <string>

#include "capture/audio_capture.h"
#include "capture/commands.h"
#include "capture/mic_choice.h"
#include "capture/notes.h"
#include "capture/notes_mic.h"
#include "commands/binding.h"
#include "commands/blocking.h"
#include "desktop/split_screen.h"
#include "platform/native/devices.h"

namespace quill::commands {

// Expands to several statements and returns from the enclosing function, so it needs a void
// function with `call` in scope and can't be the unbraced body of an if. The variable holds the
// expected, not the value: `*var` is the value, and `**tx` the sender behind the shared pointer.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

util::Json health_report(bool ok, bool verified, const std::string& permission) {
  util::Json j = util::Json::object();
  j["systemAudioOk"] = ok;
  j["systemAudioVerified"] = verified;
  j["systemAudioPermission"] = permission;
  return j;
}

void arm_bookmark_notes_recording(shell::App& app, shell::CommandCall& call) {
  BIND(tx, shared<notes::NotesTx>(app, call, "tx"));
  // The controller stamps the bookmark; one that has ended loses it without a word.
  notes::bookmark_notes_recording(**tx);
  call.reply.ok(nullptr);
}

void arm_notes_mic_reopened(shell::App& app, shell::CommandCall& call) {
  BIND(tx, shared<notes::NotesTx>(app, call, "tx"));
  notes_mic::notes_mic_reopened(**tx);
  call.reply.ok(nullptr);
}

void arm_stop_notes_recording(shell::App& app, shell::CommandCall& call) {
  BIND(tx, shared<notes::NotesTx>(app, call, "tx"));
  // The reply comes from the controller, so the wait happens on the pool; the copied pointer keeps
  // the sender alive until then.
  answer_on_blocking_pool(call, [tx = *tx](shell::Reply& reply) {
    auto r = notes::stop_notes_recording(*tx);
    if (r) return (void)reply.ok(std::move(*r));
    // A controller that went away with the request unanswered is a closed channel too.
    if (r.error() == notes::DROPPED_REPLY)
      return (void)reply.error(std::string(notes::CLOSED_CHANNEL));
    reply.error(std::move(r.error()));
  });
}

void arm_toggle_quick_note(shell::App& app, shell::CommandCall& call) {
  BIND(other_live, arg<bool>(call, "otherLive"));
  BIND(local_only, arg<bool>(call, "localOnly"));
  BIND(tx, shared<notes::NotesTx>(app, call, "tx"));
  answer_on_blocking_pool(
      call, [tx = *tx, other_live = *other_live, local_only = *local_only](shell::Reply& reply) {
        auto r = notes::toggle_quick_note(*tx, other_live, local_only);
        if (r) return (void)reply.ok(std::move(*r));
        // Same mapping as for stop: a dropped reply and a closed channel reach the interface as
        // one message.
        if (r.error() == notes::DROPPED_REPLY)
          return (void)reply.error(std::string(notes::CLOSED_CHANNEL));
        reply.error(std::move(r.error()));
      });
}

void arm_reopen_notes_mic(shell::App& app, shell::CommandCall& call) {
  BIND(chosen, arg<std::string>(call, "chosen"));
  BIND(force, arg<bool>(call, "force"));
  BIND(tx, shared<notes::NotesTx>(app, call, "tx"));
  answer_on_blocking_pool(call, [chosen = *chosen, force = *force, tx = *tx](shell::Reply& reply) {
    // Errors pass through as they are here, without the dropped-reply mapping of the two commands
    // above.
    auto r = notes_mic::reopen_notes_mic(chosen, force, *tx);
    if (!r) return (void)reply.error(std::move(r.error()));
    reply.ok(*r);
  });
}

void arm_dictation_mic_in_use(shell::App&, shell::CommandCall& call) {
  BIND(chosen, arg<std::string>(call, "chosen"));
  call.reply.ok(mic_choice::dictation_mic_in_use(*chosen));
}

void arm_ask_mic_permission(shell::App&, shell::CommandCall& call) {
  // The prompt may stand for up to 120 s: never on a runtime worker.
  shell::Reply reply = call.reply;
  // When the pool doesn't take the job, the answer is false, so the caller isn't left waiting.
  if (!util::runtime().spawn_blocking([reply] { reply.ok(dc_ask_mic()); })) reply.ok(false);
}

void arm_accessibility_status(shell::App&, shell::CommandCall& call) {
  call.reply.ok(desktop::split_screen::accessibility_reachable());
}

void arm_health_check(shell::App&, shell::CommandCall& call) {
  answer_on_blocking_pool(call, [](shell::Reply& reply) {
    auto check = audio_capture::check_capture_permission();
    reply.ok(health_report(check.ok, check.verified, check.permission));
  });
}

#undef BIND

}  // namespace quill::commands
