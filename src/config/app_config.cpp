#include "config/app_config.h"

#include <memory>

#include <fmt/format.h>

#include "quill/build_settings.h"

namespace quill::config {

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = std::string(MAIN_WINDOW);
  w.url = "index.html";
  w.title = std::string(PRODUCT_NAME);
  w.width = 960;
  w.height = 800;
  w.min_width = 500;
  w.min_height = 400;
  w.transparent = true;
  w.visible = true;
  w.focus = true;
  w.decorations = true;
  w.resizable = true;
  return w;
}

namespace {

struct Directive {
  std::string_view name;
  std::string sources;
};

std::vector<Directive> directives() {
  return {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' data: blob:"},
      {"connect-src", fmt::format("'self' ipc: http://ipc.localhost {} {}", ANALYTICS_INGEST_ORIGIN,
                                  ANALYTICS_ASSETS_ORIGIN)},
      {"frame-src", "'none'"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"form-action", "'none'"},
  };
}

}  // namespace

std::string content_security_policy() { return content_security_policy({}); }

std::string content_security_policy(const std::vector<std::string>& digests) {
  std::string out;
  for (auto& d : directives()) {
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += d.sources;
    if (d.name == "script-src")
      for (const auto& digest : digests) out += ' ' + digest;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Access lists

const std::vector<std::string_view>& AccessTable::program_commands() {
  static const std::vector<std::string_view> names = {"accept_todo_suggestion",
                                                      "accessibility_status",
                                                      "add_dictionary_word",
                                                      "add_note_people",
                                                      "add_project_document",
                                                      "add_todo",
                                                      "ai_app_add",
                                                      "ai_app_install",
                                                      "ai_app_remove",
                                                      "ai_apps_snippet",
                                                      "ai_apps_status",
                                                      "allow_todo_digest",
                                                      "answer_docs",
                                                      "answer_question",
                                                      "answer_screen",
                                                      "archive_project",
                                                      "ask_meetings_question",
                                                      "ask_mic_permission",
                                                      "ask_note",
                                                      "back_to_prepared",
                                                      "bookmark_notes_recording",
                                                      "cancel_screen_answer",
                                                      "capture_live",
                                                      "capture_screen",
                                                      "catch_up_note",
                                                      "check_mic",
                                                      "classify_question",
                                                      "clipboard_sign_in_code",
                                                      "close_notes_mic",
                                                      "copy_rich",
                                                      "copy_text",
                                                      "copy_unpasted",
                                                      "create_project",
                                                      "delete_account",
                                                      "delete_all",
                                                      "delete_dictation",
                                                      "delete_note",
                                                      "delete_project",
                                                      "dictation_mic_in_use",
                                                      "dictation_stats",
                                                      "dismiss_todo_suggestion",
                                                      "download_update",
                                                      "edit_todo",
                                                      "edit_transcript_line",
                                                      "export_logs",
                                                      "export_note_markdown",
                                                      "feedback_mail",
                                                      "finalize_note",
                                                      "get_auth_state",
                                                      "get_cloud_enabled",
                                                      "get_dictionary",
                                                      "get_note",
                                                      "get_participants",
                                                      "get_voice_progress",
                                                      "get_voice_status",
                                                      "health_check",
                                                      "hide_call_banner",
                                                      "hide_quick_todo",
                                                      "install_downloaded_update",
                                                      "kb_archive",
                                                      "kb_delete",
                                                      "kb_import",
                                                      "kb_indexing",
                                                      "kb_list",
                                                      "kb_pick",
                                                      "kb_restore",
                                                      "kb_search",
                                                      "keep_notes_recording",
                                                      "keep_short_note",
                                                      "known_people",
                                                      "launch_at_login",
                                                      "list_answers",
                                                      "list_dictation_history",
                                                      "list_mics",
                                                      "list_notes",
                                                      "list_projects",
                                                      "list_todo_events",
                                                      "list_todo_suggestions",
                                                      "list_todos",
                                                      "live_answers_started",
                                                      "log_notes_start",
                                                      "log_question_fired",
                                                      "log_shortcut_refused",
                                                      "log_startup",
                                                      "log_tour_fallback",
                                                      "mic_in_use",
                                                      "mic_permission",
                                                      "move_todo",
                                                      "note_markdown",
                                                      "note_projects",
                                                      "notes_mic_reopened",
                                                      "notification_status",
                                                      "open_login_items",
                                                      "open_notes_mic",
                                                      "open_url",
                                                      "paste_dictation",
                                                      "pause_notes_recording",
                                                      "pause_voice_shortcuts",
                                                      "place_notepad",
                                                      "prepare_note",
                                                      "process_queued_notes",
                                                      "project_documents",
                                                      "project_notes",
                                                      "refresh_todo_focus",
                                                      "remove_project_document",
                                                      "rename_note",
                                                      "rename_project",
                                                      "rename_speakers",
                                                      "reopen_notes_mic",
                                                      "resend_sign_in_code",
                                                      "restart_app",
                                                      "restore_project",
                                                      "resume_notes_recording",
                                                      "retry_voice_setup",
                                                      "save_note_thoughts",
                                                      "screen_recording_status",
                                                      "search_everything",
                                                      "send_feedback",
                                                      "send_sign_in_code",
                                                      "send_test_digest",
                                                      "set_answer_docs",
                                                      "set_answer_shortcuts",
                                                      "set_click_through",
                                                      "set_cloud_enabled",
                                                      "set_dictation_builtin_mic",
                                                      "set_dictation_cues",
                                                      "set_dictation_history",
                                                      "set_dictation_style",
                                                      "set_dictionary",
                                                      "set_headset_mic",
                                                      "set_keep_audio",
                                                      "set_launch_at_login",
                                                      "set_mic_pick",
                                                      "set_note_projects",
                                                      "set_planned_at",
                                                      "set_polish_settings",
                                                      "set_project_brief",
                                                      "set_show_bar_always",
                                                      "set_show_in_dock",
                                                      "set_snippets",
                                                      "set_stealth",
                                                      "set_stt_flag",
                                                      "set_todo_due",
                                                      "set_todo_owner",
                                                      "set_todo_status",
                                                      "set_todos_due",
                                                      "set_todos_status",
                                                      "set_tray_visible",
                                                      "set_try_it",
                                                      "set_voice_language",
                                                      "set_voice_shortcuts",
                                                      "share_publish",
                                                      "share_revoke",
                                                      "share_status",
                                                      "show_call_banner",
                                                      "show_quick_todo",
                                                      "sign_in_code_length",
                                                      "sign_out",
                                                      "start_login",
                                                      "start_notes_recording",
                                                      "stop_notes_recording",
                                                      "stores_in_memory",
                                                      "take_launch_metrics",
                                                      "toggle_notes_mic_mute",
                                                      "toggle_quick_note",
                                                      "verify_sign_in_code",
                                                      "voice_shortcuts_refused",
                                                      "warm_questions",
                                                      "write_notes_with_cloud"};
  return names;
}

namespace {

// The shell's own commands the main window may use, by family.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>&
main_shell_commands() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> families = {
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"app",
       {"name", "version", "identifier", "bundle_type", "shell_version", "set_app_theme",
        "register_listener", "remove_listener"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "create_default",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "is_checked",
        "set_checked",
        "set_accelerator",
        "set_icon",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_windows_menu_for_nsapp"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows",
        "current_monitor",
        "primary_monitor",
        "available_monitors",
        "monitor_from_point",
        "cursor_position",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "scale_factor",
        "title",
        "theme",
        "is_visible",
        "is_focused",
        "is_enabled",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_maximized",
        "is_minimized",
        "is_fullscreen",
        "is_always_on_top",
        "show",
        "hide",
        "set_focus",
        "set_size",
        "set_min_size",
        "set_position",
        "set_always_on_top",
        "internal_toggle_maximize"}},
      {"global-shortcut", {"register", "unregister", "is_registered"}},
      {"store",
       {"load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys", "values",
        "entries", "length", "reload", "save"}},
  };
  return families;
}

}  // namespace

AccessTable::AccessTable() {
  for (auto name : program_commands()) grants_[std::string(name)].insert(std::string(MAIN_WINDOW));
  grants_["copy_unpasted"].insert("voicebar");
  grants_["add_todo"].insert("quicktodo");
  grants_["hide_quick_todo"].insert("quicktodo");
  for (const auto& [family, ops] : main_shell_commands())
    for (auto op : ops)
      grants_[fmt::format("plugin:{}|{}", family, op)].insert(std::string(MAIN_WINDOW));
  for (auto op : {"emit", "emit_to", "listen", "unlisten"})
    for (auto window : {"voicebar", "callbanner", "quicktodo", "polishchanges"})
      grants_[fmt::format("plugin:event|{}", op)].insert(window);
}

bool AccessTable::allowed(std::string_view command, std::string_view window, bool local) const {
  if (!local) return false;
  auto it = grants_.find(command);
  return it != grants_.end() && it->second.contains(window);
}

const std::set<std::string, std::less<>>& AccessTable::windows_of(std::string_view command) const {
  static const std::set<std::string, std::less<>> none;
  auto it = grants_.find(command);
  return it == grants_.end() ? none : it->second;
}

// ---------------------------------------------------------------------------------------------

std::expected<shell::Context, std::string> generate_context(const AssetTable& assets) {
  shell::Context ctx;
  ctx.product_name = std::string(PRODUCT_NAME);
  ctx.version = build::APP_VERSION;
  ctx.identifier = build::BUNDLE_ID;
  ctx.windows.push_back(main_window());

  const std::string downloads = build::DOWNLOADS_BASE_URL;
  if (!downloads.starts_with("https://") || downloads.size() <= 8)
    return std::unexpected("the updater endpoint is not an https address: " + downloads);
  ctx.components["deep-link"] = {{"desktop", {{"schemes", {std::string(DEEP_LINK_SCHEME)}}}}};
  ctx.components["updater"] = {{"endpoints", {downloads + "/update-manifest.json"}},
                               {"pubkey", std::string(build::UPDATER_PUBKEY)}};

  // The digests are worked out once; the table never changes while the program runs.
  const std::string policy = content_security_policy(assets.script_digests());
  ctx.serve = [&assets, policy](std::string_view path) {
    shell::ServedFile out;
    auto asset = assets.resolve(path);
    if (!asset) {
      out.content_type = "text/plain";
      out.body = "not found";
      return out;
    }
    out.body = std::move(asset->bytes);
    out.content_type = asset->content_type;
    if (out.content_type == "text/html")
      out.headers.emplace_back("Content-Security-Policy", policy);
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return out;
  };
  auto table = std::make_shared<const AccessTable>();
  ctx.access = [table](std::string_view command, std::string_view window, std::string_view,
                       bool local) { return table->allowed(command, window, local); };
  return ctx;
}

}  // namespace quill::config
