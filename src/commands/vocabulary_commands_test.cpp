// The dictionary and shortcut commands through the dispatcher: their arguments, the shared
// objects they change and what the dictation worker is sent.
#include "commands/vocabulary_commands.h"

#include <gtest/gtest.h>

#include "commands/test_app.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

// Drains the dictation channel and drops every other kind of event, so each call sees only what
// was sent since the last one. A test that expects another event must read it from the channel
// itself.
std::vector<std::vector<std::string>> dictionaries_sent(CommandApp& env) {
  std::vector<std::vector<std::string>> out;
  while (auto e = env.dictation_rx.try_recv())
    if (auto* d = std::get_if<dictation::Event::DictionaryChanged>(&*e)) out.push_back(d->words);
  return out;
}

TEST(VocabularyCommands, DictionaryCommands) {
  CommandApp env;
  env.register_shared_objects();
  // The blanks around " Quill " are trimmed and "?!" is dropped, while "quill" stays beside
  // "Quill": words that differ only in case aren't duplicates.
  auto set = env.call("set_dictionary", {{"words", {" Quill ", "quill", "?!"}}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, Json({"Quill", "quill"}));
  EXPECT_EQ(*env.call("get_dictionary"), Json({"Quill", "quill"}));
  EXPECT_EQ(dictionaries_sent(env),
            (std::vector<std::vector<std::string>>{{"Quill", "quill"}}));

  // The segment holds the misspelling, so that the correction below has a text of this note to
  // work on.
  const std::int64_t id = env.notes()->with([](store::NotesStore& s) {
    auto note = *s.create_note("Sync", 1'700'000'000'000);
    (void)s.add_segment(note, {"mic", "ask kuber netties", 0, 900, 0.9f});
    return note;
  });
  ASSERT_TRUE(env.call("add_dictionary_word",
                       {{"word", "kuber netties -> Kubernetes"}, {"noteId", id}}));
  EXPECT_EQ(dictionaries_sent(env).size(), 1u);
  // The id is past the one just created, so no note has it.
  auto missing = env.call("add_dictionary_word", {{"word", "Zed"}, {"noteId", id + 5}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such note");
  EXPECT_TRUE(dictionaries_sent(env).empty());
  // The word was added before the note was found missing, and the failure doesn't take it back.
  EXPECT_EQ(env.dictionary->words().back(), "Zed");
}

TEST(VocabularyCommands, VoiceShortcutCommands) {
  CommandApp env;
  env.register_shared_objects();
  ASSERT_TRUE(env.global_shortcuts->is_registered("Control+Shift+Space"));

  // An object must name both shortcuts; with "dictate" alone the whole call is refused.
  auto bad = env.call("set_voice_shortcuts", {{"bindings", {{"dictate", "F8"}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `bindings` for command `set_voice_shortcuts`: missing field `pasteLast`");

  // The array form is read by position: F8 dictates and F9 pastes the last text, as the event
  // below shows.
  ASSERT_TRUE(env.call("set_voice_shortcuts", {{"bindings", Json::array({"F8", "F9"})}}));
  EXPECT_TRUE(env.global_shortcuts->is_registered("F8"));
  EXPECT_FALSE(env.global_shortcuts->is_registered("Control+Shift+Space"));
  EXPECT_TRUE(env.global_shortcuts->press("F9"));
  auto e = env.dictation_rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<dictation::Event::PasteLast>(*e));

  // Pausing unregisters the keys but remembers them, so F8 comes back without being set again.
  ASSERT_TRUE(env.call("pause_voice_shortcuts", {{"paused", true}}));
  EXPECT_FALSE(env.global_shortcuts->is_registered("F8"));
  ASSERT_TRUE(env.call("pause_voice_shortcuts", {{"paused", false}}));
  EXPECT_TRUE(env.global_shortcuts->is_registered("F8"));
  EXPECT_EQ(*env.call("voice_shortcuts_refused"), Json::array());
}

TEST(VocabularyCommands, AnswerShortcuts) {
  CommandApp env;
  env.register_shared_objects();
  Json keys{{"prevPage", "Alt+Left"}, {"nextPage", "Alt+Right"}, {"pinAnswer", "Alt+P"},
            {"regenerateAnswer", "Alt+R"}, {"captureScreen", "Alt+S"}};
  ASSERT_TRUE(env.call("set_answer_shortcuts", {{"keys", keys}}));
  EXPECT_TRUE(env.global_shortcuts->press("Alt+R"));
  EXPECT_EQ(env.answer_keys_fired, std::vector<std::string>{"regenerateAnswer"});
  // Four of the five keys aren't enough, and neither is a call without the argument.
  keys.erase("captureScreen");
  EXPECT_FALSE(env.call("set_answer_shortcuts", {{"keys", keys}}));
  EXPECT_FALSE(env.call("set_answer_shortcuts"));
}

}  // namespace
}  // namespace quill::commands
