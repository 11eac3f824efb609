/*
 * Turns a named call from a page into a run of one function. A fixed table pairs each command name
 * with its arm and with the place it runs; the dispatcher looks the name up through a length index
 * built at compile time, then either runs the arm in place or moves the call into a runtime task.
 * A typical arm binds its arguments and shared objects one after another, answers with the first
 * failure, and otherwise passes the values to its body. The app pointer must be attached by setup
 * before a known command can run.
 */
#include "commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "ai/note_files.h"
#include "ai/notes_pass.h"
#include "ai/prepare.h"
#include "ai/todo_digest.h"
#include "capture/audio_store.h"
#include "capture/notes.h"
#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/shares.h"
#include "cloud/store_shares.h"
#include "commands/account_commands.h"
#include "commands/ai_app_commands.h"
#include "commands/ai_commands.h"
#include "commands/answer_arms.h"
#include "commands/answer_docs.h"
#include "commands/binding.h"
#include "commands/capture_commands.h"
#include "commands/delete_all.h"
#include "commands/desktop_commands.h"
#include "commands/dictation_commands.h"
#include "commands/dictation_settings.h"
#include "commands/feedback.h"
#include "commands/general.h"
#include "commands/history_commands.h"
#include "commands/knowledge_commands.h"
#include "commands/links.h"
#include "commands/log_commands.h"
#include "commands/meeting_commands.h"
#include "commands/note_commands.h"
#include "commands/overlay_commands.h"
#include "commands/project_commands.h"
#include "commands/recording_commands.h"
#include "commands/search_arms.h"
#include "commands/session_commands.h"
#include "commands/sharing.h"
#include "commands/todo_commands.h"
#include "commands/todo_project_arms.h"
#include "commands/update_commands.h"
#include "commands/vocabulary_commands.h"
#include "commands/voice_commands.h"
#include "commands/windows.h"
#include "config/command_names.h"
#include "desktop/split_screen.h"
#include "desktop/tray.h"
#include "dictation/voice_shortcuts.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "metrics/launch.h"
#include "metrics/sink.h"
#include "shell/components.h"
#include "store/dictionary.h"
#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/locale.h"
#include "util/perf.h"

namespace quill::commands {

// ---------------------------------------------------------------------------------------------
// Binding helpers

const Json* detail::lookup(const CommandCall& call, std::string_view key, bool& bytes) {
  // `bytes` is set on every path so that the caller can tell a binary payload from a missing key,
  // as both come back as nullptr. A key that is present with the value null is found and gives a
  // pointer to that null. The pointer leads into `call.args`, so it's good only as long as the
  // call and its arguments stay unchanged.
  bytes = call.args.is_binary();
  if (bytes || !call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}
// The key comes first here and the command second, the reverse of the two functions above. All are
// string views, so swapped arguments would compile and only the message would be wrong.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}
// `param` is the label the arm chooses when it asks for the object, not a type name: the same
// HeldStores is `held` in arm_stores_in_memory and `stores` in arm_take_launch_metrics.
std::string missing_state_text(std::string_view param, std::string_view command) {
  return fmt::format("state `{}` of command `{}` is not registered", param, command);
}

namespace {

using shell::App;

using I64 = std::int64_t;
using U64 = std::uint64_t;
using Text = std::string;
using Ids = std::vector<std::int64_t>;

// Evaluates `expr` into a result named `var`, or answers the call with its error and leaves the
// arm. It needs a void function with `call` in scope, and a comma in `expr` outside parentheses
// would split the macro's argument. It expands to two statements, so it can't be the body of an
// unbraced if. Afterwards `*var` is the value; for a shared object that is the pointer, hence
// `**api` for the object itself. The order of the BIND lines decides which of several bad inputs
// is reported.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

// Sends a body's result as the reply: the error text on failure, null for a void success, the
// value turned into Json otherwise. The branch is made at compile time because a void
// std::expected has no value to move out. Only string errors fit here.
template <class T>
void answer(CommandCall& call, std::expected<T, std::string> r) {
  if (!r) return (void)call.reply.error(std::move(r.error()));
  if constexpr (std::is_void_v<T>)
    call.reply.ok(nullptr);
  else
    call.reply.ok(Json(std::move(*r)));
}

// ---- arms with their bodies here ----

void arm_copy_text(App& app, CommandCall& call) {
  BIND(text, arg<Text>(call, "text"));
  answer(call, copy_text(app, std::move(*text)));
}

void arm_copy_rich(App& app, CommandCall& call) {
  BIND(html, arg<Text>(call, "html"));
  BIND(text, arg<Text>(call, "text"));
  answer(call, copy_rich(app, std::move(*html), std::move(*text)));
}

void arm_feedback_mail(App&, CommandCall& call) { call.reply.ok(feedback_link()); }

void arm_export_logs(App& app, CommandCall& call) {
  auto path = commands::export_logs(ExportPlaces::of_system(app.context().identifier));
  if (!path) return (void)call.reply.error(std::move(path.error()));
  call.reply.ok(path->string());
}

void arm_restart_app(App& app, CommandCall& call) {
  auto restarted = restart_app(app, shell::app_data_folder(app.context().identifier));
  if (!restarted) return (void)call.reply.error(std::move(restarted.error()));
  // The process ends and starts again; the call is never answered. Its reply is kept (and never
  // freed) so that dropping it doesn't answer it on the way out.
  static auto* const unanswered = new std::vector<shell::Reply>();
  // The statics are initialised thread-safely by the language, but adding to the vector isn't, so
  // the mutex covers two restart calls at once. A copy of the reply is stored, which lives on
  // after `call` is dropped.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  unanswered->push_back(call.reply);
}

// The window's Quit (its key and its entry): the same exit as the tray's Quit, so a recording
// asks first. The exit is asked for before the answer goes, so whoever sees the answer finds the
// exit already on its way.
void arm_quit_app(App& app, CommandCall& call) {
  app.exit(0);
  call.reply.ok(nullptr);
}

// All four numbers are bound before the line is logged, so a call with `engine` missing logs
// nothing. They are unsigned whole numbers: -1 and 1.5 are both refused.
void arm_log_notes_start(App&, CommandCall& call) {
  BIND(total, arg<U64>(call, "total"));
  BIND(mic, arg<U64>(call, "mic"));
  BIND(engine, arg<U64>(call, "engine"));
  BIND(window, arg<U64>(call, "window"));
  log_notes_start(*total, *mic, *engine, *window);
  call.reply.ok(nullptr);
}

void arm_log_shortcut_refused(App&, CommandCall& call) {
  BIND(action, arg<Text>(call, "action"));
  BIND(key, arg<Text>(call, "key"));
  BIND(error, arg<Text>(call, "error"));
  log_shortcut_refused(*action, *key, *error);
  call.reply.ok(nullptr);
}

void arm_log_tour_fallback(App&, CommandCall& call) {
  BIND(target, arg<Text>(call, "target"));
  log_tour_fallback(*target);
  call.reply.ok(nullptr);
}

// The call is handed over whole: this arm binds nothing and sends no answer of its own, so both
// are left to `log_startup`.
void arm_log_startup(App&, CommandCall& call) { log_startup(call, perf::launch_instant()); }
void arm_log_render_error(App&, CommandCall& call) { log_render_error(call); }
void arm_system_locale(App&, CommandCall& call) { call.reply.ok(util::system_locale_tag()); }
void arm_log_question_fired(App&, CommandCall& call) {
  log_question_fired(call, perf::launch_instant());
}

void arm_get_cloud_enabled(App& app, CommandCall& call) {
  BIND(api, shared<cloud::Api>(app, call, "api"));
  call.reply.ok((*api)->cloud_enabled());
}

void arm_set_cloud_enabled(App& app, CommandCall& call) {
  BIND(enabled, arg<bool>(call, "enabled"));
  // `api` isn't used here: the check gives a missing one the same words as other commands do, and
  // it comes before the switch so that a refused call changes nothing.
  if (!app.state<cloud::Api>()) return (void)call.reply.error(missing_state_text("api", call.name));
  // The same switch as the tray's item: setting, event, meeting controller and check mark.
  desktop::tray::set_cloud_enabled(app, *enabled);
  call.reply.ok(nullptr);
}

void arm_set_stealth(App& app, CommandCall& call) {
  BIND(on, arg<bool>(call, "on"));
  answer(call, set_stealth(app, *on));
}

void arm_stealth_status(App& app, CommandCall& call) {
  auto reason = stealth_unavailable(app);
  // No reason means available, which gives {"available": true, "reason": null}; with a reason it's
  // false and the text. Wrapping the text in Json gives both branches of the conditional one type.
  call.reply.ok(Json{{"available", !reason}, {"reason", reason ? Json(*reason) : Json()}});
}

void arm_capture_screen(App& app, CommandCall& call) { capture_screen(app, call.reply); }

void arm_note_markdown(App& app, CommandCall& call) {
  BIND(note_id, arg<I64>(call, "noteId"));
  // The store is bound as a check. The body gets only the app and the id, so this line is what
  // answers a call made before the store is registered. It stands after `noteId`, so {"noteId":
  // "7"} is refused for its type even without a store.
  BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  answer(call, ai::notes_finalize::note_markdown(app, *note_id));
}

// ---- meeting notes, digest, export and deletion ----

void arm_finalize_note(App& app, CommandCall& call) {
  BIND(note_id, arg<I64>(call, "noteId"));
  answer(call, ai::notes_finalize::finalize_note_command(app, *note_id));
}

void arm_ask_note(App& app, CommandCall& call) {
  BIND(note_id, arg<I64>(call, "noteId"));
  BIND(question, arg<std::string>(call, "question"));
  // A missing or null `facts` isn't an error and the arm goes on to the body; a value of another
  // type, such as 5, is refused.
  BIND(facts, opt_arg<std::string>(call, "facts"));
  answer(call,
         ai::notes_finalize::ask_note(app, *note_id, std::move(*question), std::move(*facts)));
}

void arm_catch_up_note(App& app, CommandCall& call) {
  BIND(note_id, arg<I64>(call, "noteId"));
  BIND(facts, opt_arg<std::string>(call, "facts"));
  answer(call, ai::notes_finalize::catch_up_note(app, *note_id, std::move(*facts)));
}

void arm_process_queued_notes(App& app, CommandCall& call) {
  answer(call, ai::notes_finalize::process_queued_notes_command(app));
}

void arm_write_notes_with_cloud(App& app, CommandCall& call) {
  BIND(note_id, arg<I64>(call, "noteId"));
  BIND(api, shared<cloud::Api>(app, call, "api"));
  BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  answer(call, ai::notes_finalize::write_notes_with_cloud_command(app, *note_id));
}

void arm_export_note_markdown(App& app, CommandCall& call) {
  BIND(note_id, arg<I64>(call, "noteId"));
  BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  answer(call, ai::notes_finalize::export_note_markdown(app, *note_id));
}

void arm_delete_note(App& app, CommandCall& call) {
  BIND(note_id, arg<I64>(call, "noteId"));
  BIND(keep, opt_arg<bool>(call, "keepTodos"));
  BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  answer(call, ai::notes_finalize::delete_note(app, *note_id, *keep));
}

void arm_set_answer_docs(App& app, CommandCall& call) {
  BIND(note_id, arg<I64>(call, "noteId"));
  BIND(docs, arg<Ids>(call, "docIds"));
  BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  answer(call, ai::prepare::set_answer_docs(app, *note_id, *docs));
}

void arm_send_test_digest(App& app, CommandCall& call) {
  BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  answer(call, ai::todo_digest::send_test_digest(app));
}

void arm_notification_status(App& app, CommandCall& call) {
  answer(call, ai::todo_digest::notification_status(app));
}

void arm_share_revoke(App& app, CommandCall& call) {
  BIND(note_id, arg<I64>(call, "noteId"));
  BIND(api, shared<cloud::Api>(app, call, "api"));
  BIND(auth, shared<cloud::AuthState>(app, call, "auth"));
  BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  // `records` wraps the store, and the token source holds its own copy of the auth pointer, so
  // `revoke` can ask for a token when it needs one instead of being given one fetched in advance.
  cloud::StoreShareRecords records(*notes);
  cloud::TokenSource token = [auth = *auth] { return auth->token(); };
  auto done = cloud::shares::revoke(**api, token, records, *note_id);
  // The error goes out through `error_value` as a value instead of through `error` as text, which
  // is why `answer` isn't used.
  if (!done) return (void)call.reply.error_value(std::move(done.error()));
  call.reply.ok(nullptr);
}

void arm_stores_in_memory(App& app, CommandCall& call) {
  BIND(stores, shared<metrics::HeldStores>(app, call, "held"));
  metrics::stores_in_memory(*stores, call.reply);
}

void arm_take_launch_metrics(App& app, CommandCall& call) {
  BIND(held, shared<metrics::LaunchMetrics>(app, call, "held"));
  BIND(stores, shared<metrics::HeldStores>(app, call, "stores"));
  metrics::take_launch_metrics(*held, *stores, call.reply);
}

void arm_hide_call_banner(App& app, CommandCall& call) {
  hide_call_banner(app);
  call.reply.ok(nullptr);
}

void arm_hide_quick_todo(App& app, CommandCall& call) {
  hide_quick_todo(app);
  call.reply.ok(nullptr);
}

void arm_launch_at_login(App&, CommandCall& call) { call.reply.ok(launch_at_login()); }

void arm_set_launch_at_login(App& app, CommandCall& call) {
  BIND(on, arg<bool>(call, "on"));
  answer(call, set_launch_at_login(app, *on));
}

void arm_open_login_items(App&, CommandCall& call) {
  open_login_items();
  call.reply.ok(nullptr);
}

void arm_screen_recording_status(App&, CommandCall& call) {
  call.reply.ok(screen_recording_status());
}

void arm_place_notepad(App& app, CommandCall& call) {
  BIND(split, arg<bool>(call, "split"));
  BIND(width, arg<double>(call, "width"));
  call.reply.ok(desktop::split_screen::place_notepad(app, *split, *width));
}

#undef BIND

// An IPC arm runs to its end inside the dispatcher's call, so a slow body holds up the thread that
// delivered it. A TASK arm runs on the runtime, where it can overlap with other arms and finish in
// another order than it was called. Changing a row's kind therefore changes what its body must
// guard against.
constexpr Runs IPC = Runs::ipc;
constexpr Runs TASK = Runs::task;

// One row per command: name, where it runs, the arm.
constexpr Command TABLE[] = {
    {"accept_todo_suggestion", IPC, arm_accept_todo_suggestion},
    {"accessibility_status", IPC, arm_accessibility_status},
    {"add_dictionary_word", IPC, arm_add_dictionary_word},
    {"add_note_people", IPC, arm_add_note_people},
    {"add_project_document", IPC, arm_add_project_document},
    {"add_todo", IPC, arm_add_todo},
    {"ai_app_add", IPC, arm_ai_app_add},
    {"ai_app_install", IPC, arm_ai_app_install},
    {"ai_app_remove", IPC, arm_ai_app_remove},
    {"ai_apps_snippet", IPC, arm_ai_apps_snippet},
    {"ai_apps_status", TASK, arm_ai_apps_status},
    {"allow_todo_digest", IPC, arm_allow_todo_digest},
    {"answer_docs", IPC, arm_answer_docs},
    {"answer_question", TASK, arm_answer_question},
    {"answer_screen", TASK, arm_answer_screen},
    {"archive_project", IPC, arm_archive_project},
    {"ask_meetings_question", TASK, arm_ask_meetings_question},
    {"ask_mic_permission", TASK, arm_ask_mic_permission},
    {"ask_note", TASK, arm_ask_note},
    {"back_to_prepared", IPC, arm_back_to_prepared},
    {"bookmark_notes_recording", IPC, arm_bookmark_notes_recording},
    {"cancel_screen_answer", IPC, arm_cancel_screen_answer},
    {"capture_live", IPC, arm_capture_live},
    {"capture_screen", TASK, arm_capture_screen},
    {"catch_up_note", TASK, arm_catch_up_note},
    {"check_mic", TASK, arm_check_mic},
    {"classify_question", TASK, arm_classify_question},
    {"clipboard_sign_in_code", TASK, arm_clipboard_sign_in_code},
    {"close_notes_mic", IPC, arm_close_notes_mic},
    {"copy_rich", IPC, arm_copy_rich},
    {"copy_text", IPC, arm_copy_text},
    {"copy_unpasted", IPC, arm_copy_unpasted},
    {"count_todos", IPC, arm_count_todos},
    {"create_project", IPC, arm_create_project},
    {"delete_account", TASK, arm_delete_account},
    {"delete_all", IPC, arm_delete_all},
    {"delete_dictation", IPC, arm_delete_dictation},
    {"delete_note", TASK, arm_delete_note},
    {"delete_project", IPC, arm_delete_project},
    {"dictation_mic_in_use", IPC, arm_dictation_mic_in_use},
    {"dictation_stats", IPC, arm_dictation_stats},
    {"dismiss_todo_suggestion", IPC, arm_dismiss_todo_suggestion},
    {"download_update", TASK, arm_download_update},
    {"edit_todo", IPC, arm_edit_todo},
    {"edit_transcript_line", IPC, arm_edit_transcript_line},
    {"export_logs", IPC, arm_export_logs},
    {"export_note_markdown", TASK, arm_export_note_markdown},
    {"feedback_mail", IPC, arm_feedback_mail},
    {"finalize_note", TASK, arm_finalize_note},
    {"get_auth_state", TASK, arm_get_auth_state},
    {"get_cloud_enabled", IPC, arm_get_cloud_enabled},
    {"get_desktop_session", IPC, arm_get_desktop_session},
    {"get_dictionary", IPC, arm_get_dictionary},
    {"get_note", TASK, arm_get_note},
    {"get_participants", IPC, arm_get_participants},
    {"get_voice_progress", IPC, arm_get_voice_progress},
    {"get_voice_state", IPC, arm_get_voice_state},
    {"get_voice_status", IPC, arm_get_voice_status},
    {"health_check", TASK, arm_health_check},
    {"hide_call_banner", IPC, arm_hide_call_banner},
    {"hide_quick_todo", IPC, arm_hide_quick_todo},
    {"history_excluded_apps", IPC, arm_history_excluded_apps},
    {"install_downloaded_update", TASK, arm_install_downloaded_update},
    {"kb_archive", IPC, arm_kb_archive},
    {"kb_delete", IPC, arm_kb_delete},
    {"kb_import", IPC, arm_kb_import},
    {"kb_indexing", IPC, arm_kb_indexing},
    {"kb_list", TASK, arm_kb_list},
    {"kb_pick", TASK, arm_kb_pick},
    {"kb_restore", IPC, arm_kb_restore},
    {"kb_search", TASK, arm_kb_search},
    {"keep_notes_recording", IPC, arm_keep_notes_recording},
    {"keep_short_note", IPC, arm_keep_short_note},
    {"known_people", IPC, arm_known_people},
    {"launch_at_login", IPC, arm_launch_at_login},
    {"list_answers", IPC, arm_list_answers},
    {"list_dictation_history", IPC, arm_list_dictation_history},
    {"list_mics", IPC, arm_list_mics},
    {"list_notes", TASK, arm_list_notes},
    {"list_projects", IPC, arm_list_projects},
    {"list_todo_events", IPC, arm_list_todo_events},
    {"list_todo_suggestions", IPC, arm_list_todo_suggestions},
    {"list_todos", IPC, arm_list_todos},
    {"live_answers_started", IPC, arm_live_answers_started},
    {"log_notes_start", IPC, arm_log_notes_start},
    {"log_question_fired", IPC, arm_log_question_fired},
    {"log_render_error", IPC, arm_log_render_error},
    {"log_shortcut_refused", IPC, arm_log_shortcut_refused},
    {"log_startup", IPC, arm_log_startup},
    {"log_tour_fallback", IPC, arm_log_tour_fallback},
    {"mic_in_use", IPC, arm_mic_in_use},
    {"mic_permission", IPC, arm_mic_permission},
    {"move_todo", IPC, arm_move_todo},
    {"note_markdown", TASK, arm_note_markdown},
    {"note_projects", IPC, arm_note_projects},
    {"notes_mic_reopened", IPC, arm_notes_mic_reopened},
    {"notification_status", TASK, arm_notification_status},
    {"open_login_items", IPC, arm_open_login_items},
    {"open_notes_mic", TASK, arm_open_notes_mic},
    {"open_url", TASK, arm_open_url},
    {"paste_dictation", IPC, arm_paste_dictation},
    {"pause_notes_recording", IPC, arm_pause_notes_recording},
    {"pause_voice_shortcuts", IPC, arm_pause_voice_shortcuts},
    {"place_notepad", TASK, arm_place_notepad},
    {"prepare_note", IPC, arm_prepare_note},
    {"process_queued_notes", TASK, arm_process_queued_notes},
    {"project_documents", IPC, arm_project_documents},
    {"project_notes", IPC, arm_project_notes},
    {"quit_app", IPC, arm_quit_app},
    {"refresh_todo_focus", TASK, arm_refresh_todo_focus},
    {"remove_project_document", IPC, arm_remove_project_document},
    {"rename_note", IPC, arm_rename_note},
    {"rename_project", IPC, arm_rename_project},
    {"rename_speakers", IPC, arm_rename_speakers},
    {"reopen_notes_mic", TASK, arm_reopen_notes_mic},
    {"resend_sign_in_code", TASK, arm_resend_sign_in_code},
    {"restart_app", IPC, arm_restart_app},
    {"restore_project", IPC, arm_restore_project},
    {"resume_notes_recording", IPC, arm_resume_notes_recording},
    {"retry_voice_setup", IPC, arm_retry_voice_setup},
    {"save_note_thoughts", IPC, arm_save_note_thoughts},
    {"screen_recording_status", IPC, arm_screen_recording_status},
    {"search_everything", TASK, arm_search_everything},
    {"send_feedback", TASK, arm_send_feedback},
    {"send_sign_in_code", TASK, arm_send_sign_in_code},
    {"send_test_digest", TASK, arm_send_test_digest},
    {"set_answer_docs", IPC, arm_set_answer_docs},
    {"set_answer_shortcuts", IPC, arm_set_answer_shortcuts},
    {"set_click_through", IPC, arm_set_click_through},
    {"set_cloud_enabled", IPC, arm_set_cloud_enabled},
    {"set_dictation_builtin_mic", IPC, arm_set_dictation_builtin_mic},
    {"set_dictation_cues", IPC, arm_set_dictation_cues},
    {"set_dictation_history", IPC, arm_set_dictation_history},
    {"set_dictation_style", IPC, arm_set_dictation_style},
    {"set_dictionary", IPC, arm_set_dictionary},
    {"set_gnome_shortcuts", IPC, arm_set_gnome_shortcuts},
    {"set_headset_mic", IPC, arm_set_headset_mic},
    {"set_keep_audio", IPC, arm_set_keep_audio},
    {"set_launch_at_login", IPC, arm_set_launch_at_login},
    {"set_mic_pick", IPC, arm_set_mic_pick},
    {"set_note_projects", IPC, arm_set_note_projects},
    {"set_planned_at", IPC, arm_set_planned_at},
    {"set_polish_settings", IPC, arm_set_polish_settings},
    {"set_project_brief", IPC, arm_set_project_brief},
    {"set_show_bar_always", IPC, arm_set_show_bar_always},
    {"set_show_in_dock", IPC, arm_set_show_in_dock},
    {"set_snippets", IPC, arm_set_snippets},
    {"set_stealth", IPC, arm_set_stealth},
    {"set_stt_flag", IPC, arm_set_stt_flag},
    {"set_todo_due", IPC, arm_set_todo_due},
    {"set_todo_owner", IPC, arm_set_todo_owner},
    {"set_todo_status", IPC, arm_set_todo_status},
    {"set_todos_due", IPC, arm_set_todos_due},
    {"set_todos_status", IPC, arm_set_todos_status},
    {"set_tray_visible", IPC, arm_set_tray_visible},
    {"set_try_it", IPC, arm_set_try_it},
    {"set_voice_language", IPC, arm_set_voice_language},
    {"set_voice_shortcuts", IPC, arm_set_voice_shortcuts},
    {"share_publish", TASK, arm_share_publish},
    {"share_revoke", TASK, arm_share_revoke},
    {"share_status", TASK, arm_share_status},
    {"show_call_banner", TASK, arm_show_call_banner},
    {"show_quick_todo", TASK, arm_show_quick_todo},
    {"sign_in_code_length", TASK, arm_sign_in_code_length},
    {"sign_out", TASK, arm_sign_out},
    {"start_login", TASK, arm_start_login},
    {"start_notes_recording", TASK, arm_start_notes_recording},
    {"stealth_status", IPC, arm_stealth_status},
    {"stop_notes_recording", TASK, arm_stop_notes_recording},
    {"stores_in_memory", TASK, arm_stores_in_memory},
    {"system_locale", IPC, arm_system_locale},
    {"take_launch_metrics", TASK, arm_take_launch_metrics},
    {"toggle_notes_mic_mute", IPC, arm_toggle_notes_mic_mute},
    {"toggle_quick_note", TASK, arm_toggle_quick_note},
    {"tray_host", IPC, arm_tray_host},
    {"updates_unavailable", IPC, arm_updates_unavailable},
    {"verify_sign_in_code", TASK, arm_verify_sign_in_code},
    {"voice_shortcuts_refused", IPC, arm_voice_shortcuts_refused},
    {"warm_questions", TASK, arm_warm_questions},
    {"write_notes_with_cloud", TASK, arm_write_notes_with_cloud},
};

constexpr std::size_t COUNT = std::size(TABLE);

// The dispatcher and the access lists name the same commands.
constexpr bool same_names() {
  // The sizes are compared first so that the loop can't read past the shorter list. After that
  // each position must hold the same name, so a new command goes into the same place in both
  // lists.
  if (COUNT != config::PROGRAM_COMMANDS.size()) return false;
  for (std::size_t i = 0; i < COUNT; ++i)
    if (TABLE[i].name != config::PROGRAM_COMMANDS[i]) return false;
  return true;
}
// A mismatch stops the build, so a command can't be added to the table without its entry in the
// access lists, nor the other way round.
static_assert(same_names(), "the command table and the access lists' commands differ");

// Names grouped by byte length: the rows of length L are INDEX[START[L] .. START[L + 1]).
constexpr std::size_t MAX_LEN = 32;
// `index` holds table row numbers sorted by name length, and `start` holds where each length
// begins. `start` has one entry for each length from 0 to 32 and one more for the end, 34 in all,
// so that `start[len + 1]` exists for the longest length too.
struct ByLength {
  std::array<std::uint8_t, COUNT> index{};
  std::array<std::uint8_t, MAX_LEN + 2> start{};
};
// Goes over the table once for each length and appends the rows of that length, so rows of equal
// length keep the table's order. No name is shorter than seven bytes, and only kb_list and kb_pick
// have seven: start[7] is 0, start[8] is 2, and index[0] and index[1] are the rows of those two. A
// length without names has equal start values and so an empty range. The scans cost nothing at run
// time, as the result is a constexpr value.
constexpr ByLength by_length() {
  ByLength b;
  std::size_t at = 0;
  for (std::size_t len = 0; len <= MAX_LEN; ++len) {
    b.start[len] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < COUNT; ++i)
      if (TABLE[i].name.size() == len) b.index[at++] = static_cast<std::uint8_t>(i);
  }
  b.start[MAX_LEN + 1] = static_cast<std::uint8_t>(at);
  return b;
}
constexpr ByLength BY_LENGTH = by_length();
// A name longer than 32 bytes is picked up by no pass, which leaves the final count short. The
// same check fails if the table outgrows the one-byte entries: with 256 rows the last start value
// would wrap to 0.
static_assert(BY_LENGTH.start[MAX_LEN + 1] == COUNT, "a command name is longer than MAX_LEN");

}  // namespace

std::span<const Command> command_table() { return TABLE; }

// Looks only at the names with the same byte length. `open-url` is compared with the eight-byte
// names, `open_url` among them, and matches none; an empty name gets an empty range. The pointer
// returned leads into the static table and stays valid for the whole run.
const Command* find_command(std::string_view name) noexcept {
  const std::size_t len = name.size();
  // Without this a longer name would read past `start`: length 33 would need start[34], and the
  // last entry is start[33].
  if (len > MAX_LEN) return nullptr;
  for (std::size_t k = BY_LENGTH.start[len]; k < BY_LENGTH.start[len + 1]; ++k) {
    const Command& c = TABLE[BY_LENGTH.index[k]];
    // The lengths are already equal, so comparing `len` bytes stays within both names and decides
    // the match completely.
    if (std::memcmp(c.name.data(), name.data(), len) == 0) return &c;
  }
  return nullptr;
}

// Returns whether the name is known, not whether the command succeeded. After true, the reply
// comes from the arm, perhaps later from a task, or from one of the two refusals below.
bool Dispatcher::operator()(shell::CommandCall& call) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  App* app = app_.load();
  // The name is known, so the refusal is an answer and the result is true; false would make the
  // shell treat it as a command that doesn't exist.
  if (!app) {
    call.reply.error(fmt::format("{} can't run before the application has started", call.name));
    return true;
  }
  if (command->runs == Runs::ipc) {
    command->arm(*app, call);
    return true;
  }
  // The task owns the call from here; its binding errors arrive as its answer.
  const Arm arm = command->arm;
  // Both are copied before the call is moved into the task. If the runtime no longer takes tasks,
  // `call` here has been moved from, and these copies are what's left to answer with.
  const shell::Reply reply = call.reply;
  const std::string name = call.name;
  // The lambda is mutable because an arm takes the call by non-const reference. It carries the raw
  // app pointer, so the app has to outlive every task started here.
  if (!runtime_.spawn([app, arm, call = std::move(call)]() mutable { arm(*app, call); }))
    reply.error(fmt::format("{} can't run: the application is closing", name));
  return true;
}

std::shared_ptr<Dispatcher> program_dispatcher() {
  // One instance for the whole program, made at the first call, so `setup` attaches the app to the
  // same dispatcher that `invoke_handler` uses.
  static const auto dispatcher = std::make_shared<Dispatcher>();
  return dispatcher;
}

bool invoke_handler(shell::CommandCall& call) { return (*program_dispatcher())(call); }

void setup(shell::App& app) {
  program_dispatcher()->attach(app);
  listen_call_banner(app);
  allow_dropped_files(app);
}

}  // namespace quill::commands
