// The dispatcher through the headless shell, called as the pages would call it: the access
// check before it, name matching, binding and its refusals, and tasks.
#include "commands/dispatcher.h"

#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "commands/binding.h"
#include "commands/test_app.h"
#include "config/app_config.h"
#include "config/command_names.h"
#include "util/channel.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

TEST(CommandTable, NamesAreTheAccessListsCommandsAndMatchExactly) {
  // Every granted name must be at the same position in the table and be found by lookup, which
  // also tries the length index on each row.
  const auto& granted = config::AccessTable::program_commands();
  ASSERT_EQ(command_table().size(), granted.size());
  for (std::size_t i = 0; i < granted.size(); ++i) {
    EXPECT_EQ(command_table()[i].name, granted[i]);
    const Command* found = find_command(granted[i]);
    ASSERT_NE(found, nullptr) << granted[i];
    EXPECT_EQ(found->name, granted[i]);
  }
  // The near misses cover both ways to fail: `open-url` and `Open_url` have the right length and
  // wrong bytes, the others differ in length. The empty name has an empty range, and the last one,
  // at 42 bytes, is over the limit of 32.
  for (const char* near : {"Open_url", "open_url ", " open_url", "open-url", "open_ur", "open_urll",
                           "", "plugin:event|emit", "a_name_far_longer_than_any_command_name_is"})
    EXPECT_EQ(find_command(near), nullptr) << near;
}

class Dispatching : public ::testing::Test {
 protected:
  // No store or cloud api is registered unless a test does so, and a command that gets as far as
  // asking for one is refused by binding.
  CommandApp env;
};

TEST_F(Dispatching, AccessComesFirstAndNamesMatchExactly) {
  // The wording tells which step refused. "not allowed by ACL" comes before the dispatcher, even
  // for a real command called from the wrong window. The missing `store` shows that quicktodo may
  // call add_todo, and the link refusal shows that main's call reached the body of open_url.
  struct Case {
    const char* window;
    const char* command;
    Json args;
    std::string answer;  // the error text; empty: answered null
  };
  const Case cases[] = {
      {"main", "Open_url", Json::object(), "Command Open_url not allowed by ACL"},
      {"main", "open_url ", Json::object(), "Command open_url  not allowed by ACL"},
      {"main", "open-url", Json::object(), "Command open-url not allowed by ACL"},
      {"voicebar", "open_url", {{"url", "https://x.test"}}, "Command open_url not allowed by ACL"},
      {"quicktodo",
       "add_todo",
       {{"text", "x"}},
       "state `store` of command `add_todo` is not registered"},
      {"quicktodo", "copy_text", {{"text", "x"}}, "Command copy_text not allowed by ACL"},
      {"callbanner", "add_todo", {{"text", "x"}}, "Command add_todo not allowed by ACL"},
      {"main", "open_url", {{"url", "http://x.test"}}, "This link can't be opened"},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.command, c.args, c.window);
    ASSERT_FALSE(r.has_value()) << c.window << " " << c.command;
    EXPECT_EQ(r.error(), c.answer);
  }
}

// The earliest faulty binding decides the text: copy_rich given only `text` names `html`, and
// add_todo with a bad `due` but no `text` names `text`. A message about the store means that the
// arguments bound before it were accepted.
TEST_F(Dispatching, BindingRefusalsInDeclarationOrder) {
  struct Case {
    const char* command;
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {"copy_text", Json::object(), "command copy_text missing required key text"},
      {"copy_text",
       {{"text", 5}},
       "invalid args `text` for command `copy_text`: invalid type: integer `5`, expected a string"},
      {"copy_rich", {{"text", "t"}}, "command copy_rich missing required key html"},
      {"set_stealth",
       {{"on", "true"}},
       "invalid args `on` for command `set_stealth`: invalid type: string \"true\", expected a "
       "boolean"},
      {"log_notes_start",
       {{"total", -1}, {"mic", 1}, {"engine", 1}, {"window", 1}},
       "invalid args `total` for command `log_notes_start`: invalid value: integer `-1`, expected "
       "u64"},
      {"log_notes_start",
       {{"total", 1.5}, {"mic", 1}, {"engine", 1}, {"window", 1}},
       "invalid args `total` for command `log_notes_start`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"log_notes_start",
       {{"total", 1}, {"mic", 1}, {"window", 1}},
       "command log_notes_start missing required key engine"},
      // Arguments come before the shared object here, and the first failure decides.
      {"add_todo", {{"due", 5}}, "command add_todo missing required key text"},
      {"add_todo",
       {{"text", "x"}, {"due", 5}},
       "invalid args `due` for command `add_todo`: invalid type: integer `5`, expected a string"},
      {"add_todo", {{"text", "x"}}, "state `store` of command `add_todo` is not registered"},
      {"get_cloud_enabled", Json::object(),
       "state `api` of command `get_cloud_enabled` is not registered"},
      // An optional argument given as null is the same as none: binding goes on to the store.
      {"set_todo_due",
       {{"id", 1}, {"due", nullptr}},
       "state `store` of command `set_todo_due` is not registered"},
      {"set_todo_due", {{"id", 1}}, "state `store` of command `set_todo_due` is not registered"},
      {"set_todo_due",
       {{"id", 1}, {"due", 7}},
       "invalid args `due` for command `set_todo_due`: invalid type: integer `7`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.answer);
  }
  // Extra keys are ignored.
  EXPECT_TRUE(env.call("log_tour_fallback", {{"target", "t"}, {"extra", {1, 2}}}).has_value());
}

// Every page, overlays too, gets the process locale only as the core's tag.
TEST_F(Dispatching, EveryPageGetsTheLocaleAsATag) {
  // The other variables can outrank LANG, so all are cleared first, or the machine's own settings
  // could decide the result.
  const char* const names[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // An unset variable is kept as nullopt, apart from one set to empty text, so that each can be
    // put back as it was.
    saved.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  // A locale without a language gives `en`; in `sr_RS@latin` the modifier becomes the script part
  // of the tag, between language and region.
  for (const auto& [lang, tag] : {std::pair{"C.UTF-8", "en"}, {"sr_RS@latin", "sr-Latn-RS"}}) {
    ::setenv("LANG", lang, 1);
    for (const char* window : {"main", "voicebar", "polishchanges"})
      EXPECT_EQ(env.call("system_locale", Json::object(), window), Json(tag)) << window;
  }
  // The checks above are EXPECT, which go on after a failure, so the environment is restored in
  // that case too.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i])
      ::setenv(names[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
}

TEST_F(Dispatching, ABytesPayloadIsRefusedForACommandThatReadsAKey) {
  // `lookup` reports the binary payload through its flag, which leads to this text instead of the
  // one for a missing key.
  auto a = env.direct("copy_text", Json::binary({1, 2, 3}));
  ASSERT_TRUE(a.taken);
  EXPECT_EQ(a.wait().second,
            "command copy_text expected a value for key text but the IPC call used a bytes "
            "payload");
}

TEST_F(Dispatching, ATaskReturnsAtOnceAndItsBindingErrorComesLater) {
  // One runtime worker, held busy, so the task can't have run when the dispatcher returns.
  util::Runtime runtime(1, 2);
  Dispatcher dispatcher(runtime);
  dispatcher.attach(env.app());
  std::latch release(1);
  // This occupies the only worker until the latch opens, which makes the unanswered check below
  // certain rather than a matter of timing.
  runtime.spawn([&] { release.wait(); });
  // `noteId` is text and is bound before the store, so the refusal needs no registered store.
  auto a = env.direct_with(dispatcher, "note_markdown", {{"noteId", "7"}});
  EXPECT_TRUE(a.taken);
  EXPECT_FALSE(a.answered());
  release.count_down();
  EXPECT_EQ(a.wait(),
            std::make_pair(false, Json("invalid args `noteId` for command `note_markdown`: invalid "
                                       "type: string \"7\", expected i64")));
  runtime.shutdown();
}

// The second call fails on `noteId` before it touches the store, so it ends while the first waits
// for the store's mutex. With a single worker it could be stuck behind the first, and the wait
// would never end.
TEST_F(Dispatching, TasksAnswerInTheOrderTheyEnd) {
  env.register_notes();
  util::Runtime runtime(2, 2);
  Dispatcher dispatcher(runtime);
  dispatcher.attach(env.app());
  std::unique_lock held(env.notes()->mutex());
  auto first = env.direct_with(dispatcher, "note_markdown", {{"noteId", 1}});
  auto second = env.direct_with(dispatcher, "note_markdown", {{"noteId", "x"}});
  EXPECT_FALSE(second.wait().first);
  EXPECT_FALSE(first.answered());
  // The mutex must be released before waiting for the first call, which needs it to finish.
  held.unlock();
  EXPECT_EQ(first.wait(), std::make_pair(true, Json()));
  runtime.shutdown();
}

TEST_F(Dispatching, UnknownNamesAreLeftToTheShell) {
  // `direct` skips the access check and shows the dispatcher's own false; through `call` the name
  // is stopped earlier by that check.
  auto a = env.direct("no_such_command", Json::object());
  EXPECT_FALSE(a.taken);
  EXPECT_EQ(env.call("no_such_command").error(), "Command no_such_command not allowed by ACL");
}

}  // namespace
}  // namespace quill::commands

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

// The meeting-notes arms bind their arguments and hand the body's answer back unchanged.
TEST(NotesArms, BindAndAnswer) {
  CommandApp env;
  env.register_shared_objects();
  struct Case {
    const char* command;
    Json args;
    std::string error;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"finalize_note", {{"noteId", "x"}}, "invalid args `noteId` for command `finalize_note`: "},
      {"finalize_note", {{"noteId", 1}}, "Not authenticated"},
      {"set_answer_docs",
       {{"noteId", 1}, {"docIds", {1, 2, 3, 4, 5, 6}}},
       "A meeting can use at most 5 documents."},
      {"write_notes_with_cloud", {{"noteId", 404}}, "Cloud is disabled"},
      {"delete_note", Json::object(), "command delete_note missing required key noteId"},
      {"ask_note", {{"noteId", 1}}, "command ask_note missing required key question"},
      {"ask_note", {{"noteId", 1}, {"question", "Who owns the launch?"}}, "Not authenticated"},
      {"catch_up_note",
       {{"noteId", 1}, {"facts", 5}},
       "invalid args `facts` for command `catch_up_note`: "},
      {"catch_up_note", {{"noteId", 1}, {"facts", nullptr}}, "Not authenticated"},
  };
  // The expected text is a prefix, so for wrong types only the part naming the argument and
  // command is checked. `Not authenticated` and `Cloud is disabled` come from the bodies, which
  // means that binding went through.
  for (const auto& c : cases) {
    auto r = env.call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.command << ": " << r.error();
  }
  // An unknown note isn't an error for this command: it answers success with null.
  auto md = env.call("note_markdown", {{"noteId", 404}});
  ASSERT_TRUE(md.has_value());
  EXPECT_TRUE(md->is_null());
}

}  // namespace
}  // namespace quill::commands
