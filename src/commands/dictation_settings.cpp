/*
 * Turns the dictation settings commands into either a store to a shared flag or one event for the
 * dictation worker. The flag arms need nothing but their argument and share set_flag. The worker
 * arms bind their arguments first and look up the sender last, so a wrong argument is reported
 * ahead of a missing sender and no event leaves half filled.
 */
#include "commands/dictation_settings.h"

#include "capture/mic_choice.h"
#include "commands/arm_support.h"
#include "dictation/event.h"
#include "dictation/style.h"

namespace quill::commands {

namespace {
auto sender_of(shell::App& app, const CommandCall& call) {
  return shared<dictation::EventSender>(app, call, "dictation");
}

void set_flag(CommandCall& call, std::string_view key, std::atomic<bool>& flag) {
  QUILL_BIND(on, arg<bool>(call, key));
  // Relaxed order is enough because no other data is handed over through the flag; a reader needs
  // just its latest value.
  flag.store(*on, std::memory_order_relaxed);
  call.reply.ok(nullptr);
}
}  // namespace

void arm_set_headset_mic(shell::App&, shell::CommandCall& call) {
  set_flag(call, "on", mic_choice::headsetMic);
}

void arm_set_dictation_builtin_mic(shell::App&, shell::CommandCall& call) {
  set_flag(call, "on", mic_choice::dictationBuiltInMic);
}

void arm_set_try_it(shell::App&, shell::CommandCall& call) { set_flag(call, "open", TRY_IT_OPEN); }

void arm_set_polish_settings(shell::App& app, shell::CommandCall& call) {
  // Arguments are bound in this order, so when several are missing the reply names `cloud` first.
  QUILL_BIND(cloud, arg<bool>(call, "cloud"));
  QUILL_BIND(automatic, arg<bool>(call, "auto"));
  QUILL_BIND(selection, arg<bool>(call, "selection"));
  QUILL_BIND(sender, sender_of(app, call));
  dictation::send(**sender, dictation::Event::PolishSettings{*cloud, *automatic, *selection});
  call.reply.ok(nullptr);
}

void arm_set_dictation_cues(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(sounds, arg<bool>(call, "sounds"));
  QUILL_BIND(mute, arg<bool>(call, "mute"));
  QUILL_BIND(sender, sender_of(app, call));
  dictation::send(**sender, dictation::Event::Cues{*sounds, *mute});
  call.reply.ok(nullptr);
}

void arm_set_dictation_style(shell::App& app, shell::CommandCall& call) {
  // The styles are a record of four optional fields: a field given twice is refused like a
  // wrong value (the shell kept only the last one).
  if (!call.repeated_key.empty())
    return (void)call.reply.error(invalid_args_text("styles", call.name, call.repeated_key));
  QUILL_BIND(styles, arg<Object>(call, "styles"));
  // The codes are checked before the sender is looked up, so a wrong style sends nothing and is
  // reported under `styles`.
  auto codes = dictation::style::parse_codes(styles->value);
  if (!codes) return (void)call.reply.error(invalid_args_text("styles", call.name, codes.error()));
  QUILL_BIND(sender, sender_of(app, call));
  dictation::send(**sender, dictation::Event::Style{*codes});
  call.reply.ok(nullptr);
}

}  // namespace quill::commands
