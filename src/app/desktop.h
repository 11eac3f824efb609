// The desktop application's assembly on the shell: the components in their order, the setup
// hook, the window-event and run-event handlers, second launches and deep links.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quill::app {

inline constexpr std::string_view LINK_SCHEME = "larkwell";
inline constexpr std::size_t CONTEXT_STACK_SIZE = 8'388'608;

// The shell's components in their fixed order: single instance, navigation guard, deep links,
// global shortcuts, settings store, updater, native dialogs, launch at login (and the tray).
// `args` is this launch's command line; `on_handed_over` ends a second launch.
std::vector<std::shared_ptr<shell::Component>> desktop_components(
    const std::vector<std::string>& args, std::function<void()> on_handed_over);

// The window-event handler: a close request hides the window instead.
void hide_on_close(shell::Window& window, shell::WindowEvent& event);

// The run-event handler.
void on_run_event(shell::App& app, shell::RunEvent& event);

// The setup step, run when the loop starts (after the windows exist, before ready).
std::expected<void, std::string> setup(shell::App& app);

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

}  // namespace quill::app
