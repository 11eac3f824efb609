// The dispatcher through the headless shell, called as the pages would call it: the access
// check before it, name matching, binding and its refusals, tasks, and the arms without a body.
#include "commands/dispatcher.h"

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
  const auto& granted = config::AccessTable::program_commands();
  ASSERT_EQ(command_table().size(), granted.size());
  for (std::size_t i = 0; i < granted.size(); ++i) {
    EXPECT_EQ(command_table()[i].name, granted[i]);
    const Command* found = find_command(granted[i]);
    ASSERT_NE(found, nullptr) << granted[i];
    EXPECT_EQ(found->name, granted[i]);
  }
  for (const char* near : {"Open_url", "open_url ", " open_url", "open-url", "open_ur", "open_urll",
                           "", "plugin:event|emit", "a_name_far_longer_than_any_command_name_is"})
    EXPECT_EQ(find_command(near), nullptr) << near;
}

TEST(CommandTable, NotAvailableAreExactlyTheArmsWithoutABody) {
  std::set<std::string_view> built;
  for (const auto& c : command_table())
    if (c.body) built.insert(c.name);
  EXPECT_EQ(
      built,
      (std::set<std::string_view>{
          "capture_screen", "copy_rich", "copy_text", "export_logs", "feedback_mail",
          "get_cloud_enabled", "log_notes_start", "log_question_fired", "log_shortcut_refused",
          "log_startup", "log_tour_fallback", "note_markdown", "restart_app", "set_cloud_enabled",
          "set_stealth", "share_revoke", "stores_in_memory", "take_launch_metrics",
          // answers
          "answer_question", "answer_screen", "ask_meetings_question", "cancel_screen_answer",
          "classify_question", "warm_questions",
          // knowledge search
          "kb_search", "search_everything",
          // voice models, recording, microphone and dictation history
          "get_voice_status", "get_voice_progress", "retry_voice_setup", "set_voice_language",
          "start_notes_recording", "pause_notes_recording", "resume_notes_recording",
          "toggle_notes_mic_mute", "keep_notes_recording", "keep_short_note", "open_notes_mic",
          "close_notes_mic", "check_mic", "mic_permission", "list_mics", "set_mic_pick",
          "mic_in_use", "capture_live", "set_keep_audio", "dictation_stats",
          "list_dictation_history", "set_dictation_history", "paste_dictation",
          // dictionary and shortcuts
          "add_dictionary_word", "get_dictionary", "set_dictionary", "set_voice_shortcuts",
          "set_answer_shortcuts", "pause_voice_shortcuts", "voice_shortcuts_refused",
          // dictation and voice; to-dos, projects and the knowledge list
          "copy_unpasted", "delete_dictation", "set_snippets", "set_stt_flag",
          "set_show_bar_always", "set_show_in_dock", "dismiss_todo_suggestion", "add_todo",
          "create_project", "list_projects", "project_notes", "kb_list",
          // meetings, speakers, to-dos, projects and knowledge documents
          "list_notes", "get_note", "save_note_thoughts", "rename_speakers", "add_note_people",
          "known_people", "get_participants", "list_todos", "list_todo_events",
          "list_todo_suggestions", "set_todo_status", "set_todos_status", "set_todo_due",
          "set_todos_due", "set_todo_owner", "edit_todo", "move_todo", "accept_todo_suggestion",
          "archive_project", "restore_project", "delete_project", "rename_project",
          "set_project_brief", "add_project_document", "remove_project_document",
          "project_documents", "note_projects", "set_note_projects", "kb_pick", "kb_import",
          "kb_indexing", "kb_archive", "kb_restore", "kb_delete",
          // answers' own bodies, AI apps and dictation settings
          "list_answers", "live_answers_started", "allow_todo_digest", "back_to_prepared",
          "refresh_todo_focus", "ai_apps_status", "ai_app_install", "ai_app_remove", "ai_app_add",
          "delete_all", "download_update", "install_downloaded_update", "ai_apps_snippet",
          "set_headset_mic", "set_dictation_builtin_mic", "set_try_it", "set_polish_settings",
          "set_dictation_cues", "set_dictation_style",
          // meeting notes
          "ask_note", "catch_up_note", "delete_note", "export_note_markdown", "finalize_note",
          "notification_status", "process_queued_notes", "send_test_digest", "set_answer_docs",
          "write_notes_with_cloud",
          // overlays, the login item, screen recording and the notepad placement
          "hide_call_banner", "hide_quick_todo", "launch_at_login", "set_launch_at_login",
          "open_login_items", "screen_recording_status", "place_notepad",
          // sign-in, account and feedback
          "send_sign_in_code", "resend_sign_in_code", "verify_sign_in_code", "sign_in_code_length",
          "clipboard_sign_in_code", "start_login", "sign_out", "get_auth_state", "delete_account",
          "send_feedback",
          // recording, permissions and transcript edits
          "bookmark_notes_recording", "notes_mic_reopened", "stop_notes_recording",
          "toggle_quick_note", "reopen_notes_mic", "dictation_mic_in_use", "ask_mic_permission",
          "accessibility_status", "health_check", "prepare_note", "set_planned_at", "rename_note",
          "edit_transcript_line",
          // answer documents, sharing and links
          "answer_docs", "share_status", "share_publish", "open_url",
          // window and overlay commands
          "show_call_banner", "show_quick_todo", "set_tray_visible", "set_click_through"}));
  EXPECT_EQ(not_available_commands().size() + built.size(), config::PROGRAM_COMMANDS.size());
}

class Dispatching : public ::testing::Test {
 protected:
  CommandApp env;
};

TEST_F(Dispatching, AnArmWithoutItsBodySaysSoOnceBound) {
  env.register_shared_objects();
  for (const auto& c : command_table()) {
    if (c.body) continue;
    auto r = env.call(c.name, c.sample());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), std::string(c.name) + " is not available yet");
  }
}

TEST_F(Dispatching, AccessComesFirstAndNamesMatchExactly) {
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

TEST_F(Dispatching, ABytesPayloadIsRefusedForACommandThatReadsAKey) {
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
  runtime.spawn([&] { release.wait(); });
  auto a = env.direct_with(dispatcher, "note_markdown", {{"noteId", "7"}});
  EXPECT_TRUE(a.taken);
  EXPECT_FALSE(a.answered());
  release.count_down();
  EXPECT_EQ(a.wait(),
            std::make_pair(false, Json("invalid args `noteId` for command `note_markdown`: invalid "
                                       "type: string \"7\", expected i64")));
  runtime.shutdown();
}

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
  held.unlock();
  EXPECT_EQ(first.wait(), std::make_pair(true, Json()));
  runtime.shutdown();
}

TEST_F(Dispatching, UnknownNamesAreLeftToTheShell) {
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
  for (const auto& c : cases) {
    auto r = env.call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.command << ": " << r.error();
  }
  auto md = env.call("note_markdown", {{"noteId", 404}});
  ASSERT_TRUE(md.has_value());
  EXPECT_TRUE(md->is_null());
}

}  // namespace
}  // namespace quill::commands
