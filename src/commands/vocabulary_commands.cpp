/*
 * Each handler turns one call into work on objects registered with the app. It reads its arguments
 * and fetches the objects it needs before it changes anything, so a bad argument or an absent
 * object is answered with an error and leaves the state as it was. Dictionary changes also reach
 * the dictation worker as events, while shortcut changes go straight to the key objects.
 */
#include "commands/vocabulary_commands.h"

#include <string>
#include <vector>

#include "commands/binding.h"
#include "dictation/dictionary_words.h"
#include "dictation/event.h"
#include "dictation/voice_shortcuts.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {

// Leaves the handler with the error as its reply when expr holds one, so the lines below may
// dereference var. It expands to several statements and uses call by name, so it can't be the body
// of an unbraced if.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

namespace {

using dictation::voice_shortcuts::AnswerKeys;
using dictation::voice_shortcuts::AnswerShortcuts;
using dictation::voice_shortcuts::Keys;
using dictation::voice_shortcuts::VoiceShortcuts;
using store::Dictionary;

// A record argument read by its own reader; a value it refuses fails the call before it runs.
template <class R>
std::expected<R, std::string> record_arg(const shell::CommandCall& call, std::string_view key) {
  bool bytes = false;
  const util::Json* value = detail::lookup(call, key, bytes);
  // Tested before the null pointer, so that a byte payload gets its own message and not the one
  // for a missing key.
  if (bytes) return std::unexpected(bytes_payload_text(call.name, key));
  if (!value) return std::unexpected(missing_key_text(call.name, key));
  auto read = R::from_json(*value);
  if (!read) return std::unexpected(invalid_args_text(key, call.name, read.error()));
  return read;
}

}  // namespace

void arm_add_dictionary_word(shell::App& app, shell::CommandCall& call) {
  BIND(word, arg<std::string>(call, "word"));
  BIND(note_id, arg<std::int64_t>(call, "noteId"));
  BIND(dictionary, shared<Dictionary>(app, call, "dictionary"));
  BIND(sender, shared<dictation::EventSender>(app, call, "dictation"));
  BIND(notes, shared<store::SharedStore<store::NotesStore>>(app, call, "store"));
  // An error here doesn't mean that nothing changed: for an unknown note the caller gets "no such
  // note", yet the word stays in the dictionary.
  auto r = dictation::add_dictionary_word(**dictionary, **sender, **notes, *word, *note_id);
  if (!r) return (void)call.reply.error(std::move(r.error()));
  call.reply.ok(nullptr);
}

void arm_get_dictionary(shell::App& app, shell::CommandCall& call) {
  BIND(dictionary, shared<Dictionary>(app, call, "dictionary"));
  call.reply.ok(util::Json((*dictionary)->words()));
}

void arm_set_dictionary(shell::App& app, shell::CommandCall& call) {
  BIND(words, arg<std::vector<std::string>>(call, "words"));
  BIND(dictionary, shared<Dictionary>(app, call, "dictionary"));
  BIND(sender, shared<dictation::EventSender>(app, call, "dictation"));
  // The kept list can differ from the one passed: " Quill ", "quill", "?!" becomes "Quill",
  // "quill". The worker and the caller both get the kept one; the event copies it, so the move
  // into the reply has to come last.
  auto kept = (*dictionary)->set(*words);
  dictation::send(**sender, dictation::Event::DictionaryChanged{kept});
  call.reply.ok(util::Json(std::move(kept)));
}

void arm_set_voice_shortcuts(shell::App& app, shell::CommandCall& call) {
  BIND(bindings, record_arg<VoiceShortcuts>(call, "bindings"));
  BIND(keys, shared<Keys>(app, call, "keys"));
  auto r = (*keys)->set(*bindings);
  if (!r) return (void)call.reply.error(std::move(r.error()));
  call.reply.ok(nullptr);
}

void arm_set_answer_shortcuts(shell::App& app, shell::CommandCall& call) {
  BIND(next, record_arg<AnswerShortcuts>(call, "keys"));
  BIND(answer_keys, shared<AnswerKeys>(app, call, "answerKeys"));
  auto r = (*answer_keys)->set(*next);
  if (!r) return (void)call.reply.error(std::move(r.error()));
  call.reply.ok(nullptr);
}

void arm_pause_voice_shortcuts(shell::App& app, shell::CommandCall& call) {
  BIND(paused, arg<bool>(call, "paused"));
  BIND(keys, shared<Keys>(app, call, "keys"));
  (*keys)->pause(*paused);
  call.reply.ok(nullptr);
}

void arm_voice_shortcuts_refused(shell::App& app, shell::CommandCall& call) {
  BIND(keys, shared<Keys>(app, call, "keys"));
  call.reply.ok(util::Json((*keys)->refused()));
}

#undef BIND

}  // namespace quill::commands
