// The desktop application's assembly on the shell: the components in their order, the setup
// hook, the window-event and run-event handlers, second launches and deep links.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "shell/session.h"
#include "shell/shell.h"
#include "util/clock.h"

namespace quill::app {

inline constexpr std::string_view LINK_SCHEME = "larkwell";
inline constexpr std::size_t CONTEXT_STACK_SIZE = 8'388'608;

// The shell's components in their fixed order: single instance, navigation guard, deep links,
// global shortcuts, settings store, updater, native dialogs, launch at login (and the tray).
// `args` is this launch's command line; `on_handed_over` ends a second launch that handed its
// arguments over, `on_other_running` one that found another program holding the data folder.
std::vector<std::shared_ptr<shell::Component>> desktop_components(
    const std::vector<std::string>& args, std::function<void()> on_handed_over,
    std::function<void()> on_other_running = {});

// The window-event handler: a close request hides the window instead.
void hide_on_close(shell::Window& window, shell::WindowEvent& event);

// What the first close of the main window says when no tray host runs (there is then no tray
// icon to bring Quill back or to quit it from), once: the setting remembers that it was said.
// The window shortcut is named with its keys as the shortcut sheet shows them; an empty one is
// left out.
inline constexpr std::string_view CLOSE_NOTICE_SETTING = "closeNoticeShown";
inline constexpr std::string_view CLOSE_NOTICE_TITLE = "Quill is still running";
// `shortcuts`: the way Quill's shortcuts reach it in this session; where they reach it only from
// X11 windows (a Wayland session with nothing better), the notice says so.
std::string close_notice_text(std::string_view toggle_window,
                              shell::ShortcutWay shortcuts = shell::ShortcutWay::x11_grabs);

// The "toggleWindow" shortcut the settings hold (in "shortcuts"), or its default when they
// hold none.
inline constexpr std::string_view TOGGLE_WINDOW_DEFAULT = "CommandOrControl+Shift+X";

// The program's window-event handler: hide_on_close for every window, except that the first
// close of the main window while no tray host runs (`tray_host` says whether one does) shows
// the notice above and hides the window once it is answered. `app` gives the application once
// it is built (window events come only from its loop).
shell::WindowEventHandler window_event_handler(std::function<shell::App*()> app,
                                               std::function<bool()> tray_host);

// Logs the arguments of a launch that could not hand them over: a link in its reduced form,
// anything else without its text.
void log_given_up(const std::vector<std::string>& args);

// The run-event handler: starts the after-show work on ready, brings "main" back on reopen,
// refuses an exit while a recording runs (asking the quit question once), and does the exit work.
void on_run_event(shell::App& app, shell::RunEvent& event);

// The setup step, run when the loop starts (after the windows exist, before ready): every shared
// object registered in order. Fails only when the tray can't be built.
std::expected<void, std::string> setup(shell::App& app);

// The work that waits until the main window shows; runs on its own thread.
void after_show(shell::App& app);

// Set while a quit question is open; at most one is asked at a time.
inline std::atomic<bool> QUIT_QUESTION_OPEN{false};
// The quit question's texts.
inline constexpr std::string_view QUIT_TITLE = "Quit Quill?";
inline constexpr std::string_view QUIT_MESSAGE =
    "A recording is still running. Stop it and save the notes, or keep recording?";
inline constexpr std::string_view QUIT_STOP = "Stop and save";
inline constexpr std::string_view QUIT_KEEP = "Keep recording";
// How long the quit path waits for the notes after Stop, and how often it looks.
inline constexpr std::chrono::seconds QUIT_WAIT{30};
inline constexpr std::chrono::milliseconds QUIT_POLL{100};

// The quit question and what follows "Stop and save". Runs on its own thread; clears
// QUIT_QUESTION_OPEN however it ends.
void quit_with_recording(shell::App& app, util::Clock& clock = util::system_clock());

// The exit work: output devices given back, the running marker removed; a Whisper model loaded
// ends the process at once unless the exit is a restart.
void exit_work(shell::App& app, std::optional<int> code);

// The sign-in callback, handed to the sign-in state; the outcome reaches the interface as events.
void sign_in_callback(shell::App& app, const std::string& url);

// A URL taken apart as far as links need it.
struct Link {
  std::string scheme;  // lower-cased
  std::optional<std::string> host;
  std::string path;
};
std::optional<Link> parse_link(std::string_view text);
// The sign-in callback: scheme larkwell, host "auth" in any case, path "/callback" (one
// trailing "/" allowed).
bool is_callback(const Link& link);
// "{scheme}://{host}{path}": what of a link may reach the log.
std::string reduced(const Link& link);

// The batch of URLs the deep-link component delivers.
void open_urls(shell::App& app, std::vector<std::string> urls);
// A later launch's arguments (program path first) and working folder.
void second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

// The shortcut a launch presses (`quill --shortcut <name>`, program path first), or none. On a
// first launch it is a key of GNOME's custom shortcuts pressed while no Quill was running: that
// launch starts Quill for the press.
std::optional<std::string> launch_shortcut(const std::vector<std::string>& args);

// The press a first launch carried, done once Quill is up.
struct LaunchPress {
  std::string name;  // shortcut_name, as the launch gave it
  // Whether the press would be done now rather than lost; the dictate key's is held back while
  // the voice loads (a press then only says "Getting ready"). None: at once.
  std::function<bool()> ready;
  // How long the press waits to be ready; then it goes as it is, and the program says why not.
  std::chrono::milliseconds ready_wait{30'000};
  // How long the press waits for a shortcut of its name (the window's own register once its
  // page runs): without one by then, the main window shows, so the launch isn't for nothing.
  std::chrono::milliseconds registered_wait{60'000};
};
// Presses it on a thread of its own as a later launch's press would be: once a shortcut of that
// name is registered and the press is ready.
void press_after_launch(shell::App& app, LaunchPress press);

}  // namespace quill::app
