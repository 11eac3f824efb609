/*
 * Ties the shell to the program: it builds the component list, decides what a close request does
 * to a window, and turns links and the arguments of later launches into actions. Links from
 * open_urls() and second_instance() both go through parse_link() and is_callback(); a sign-in
 * callback is handed on whole, while other links reach the log only in reduced form. A shortcut
 * named on the command line is pressed at once by second_instance(), or by the waiting thread of
 * press_after_launch() when that launch started the program. Components, state and windows are
 * looked up through shell::App when needed, and each lookup allows for finding nothing.
 */
#include "app/desktop.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>
#include <utility>

#include <unistd.h>

#include "app/app_log.h"
#include "app/nav_guard.h"
#include "cloud/auth.h"
#include "commands/dispatcher.h"
#include "commands/general.h"
#include "platform/overlay.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "shell/gtk_shell.h"
#include "shell/session.h"
#include "util/json.h"
#include "util/log.h"
#include "util/perf.h"
#include "util/thread.h"
#include "util/ascii.h"

namespace quill::app {

std::vector<std::shared_ptr<shell::Component>> desktop_components(
    const std::vector<std::string>& args, std::function<void()> on_handed_over,
    std::function<void()> on_other_running) {
  std::error_code ec;
  // The path of the running program, for the session shortcuts and launch at login, which both
  // take it. If the link can't be read, they get the bare name "quill" instead.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return {
      std::make_shared<shell::SingleInstance>(second_instance, args, std::move(on_handed_over),
                                              std::move(on_other_running)),
      std::make_shared<shell::NavGuard>([](std::string_view url) { return nav_guard(url); }),
      std::make_shared<shell::DeepLink>(args),
      shell::make_session_shortcuts(shell::process_session(),
                                    ec ? std::filesystem::path("quill") : exe),
      std::make_shared<shell::SettingsStore>(),
      std::make_shared<shell::Updater>(),
      shell::make_gtk_dialogs(),
      std::make_shared<shell::Autostart>(ec ? std::filesystem::path("quill") : exe),
      shell::make_tray(),
  };
}

void hide_on_close(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::close_requested) return;
  // Hiding alone would not stop the close that was asked for.
  event.prevent_close();
  (void)window.hide();
}

std::string close_notice_text(std::string_view toggle_window, shell::ShortcutWay shortcuts) {
  const std::string back = toggle_window.empty()
                               ? std::string("open Quill again from your applications")
                               : "press " + shell::shortcut_display(toggle_window) +
                                     " (Toggle Window) or open Quill again from your applications";
  // The key and the label come from the shell's own definition, so the notice can't name another
  // key than the window uses.
  const auto& quit = shell::window_key_quit();
  const std::string_view working =
      shortcuts == shell::ShortcutWay::x11_apps_only
          ? "working in X11 apps (this Wayland session passes them to Quill from no other app)"
          : "working";
  return "Closing the window doesn't quit Quill: it keeps running, so your shortcuts keep " +
         std::string(working) + ". To bring the window back, " + back + ". To quit, press " +
         shell::shortcut_display(quit.combination) + " in the window or choose " +
         std::string(quit.what) + " at the bottom of its sidebar.";
}

namespace {
// The "toggleWindow" shortcut the settings hold, or its default (also for one of the window's
// own keys, which the interface never registers).
std::string toggle_window_shortcut(shell::SettingsStore& store) {
  auto shortcuts = store.get("shortcuts");
  // Settings are free-form JSON: a "shortcuts" that is no object, or an entry that is no string,
  // leads to the default as a missing one does.
  if (shortcuts && shortcuts->is_object()) {
    auto it = shortcuts->find("toggleWindow");
    if (it != shortcuts->end() && it->is_string() && !shell::window_key(it->get<std::string>()))
      return it->get<std::string>();
  }
  return std::string(TOGGLE_WINDOW_DEFAULT);
}

// Shows the close notice when it is due, marking it shown; false when it isn't due (said before,
// a tray host runs, or there is nothing to show it with).
bool close_notice(shell::App& app, const std::function<bool()>& tray_host) {
  auto store = app.component<shell::SettingsStore>();
  auto dialogs = app.component<shell::Dialogs>();
  // The store is needed as much as the dialogs: without it the notice couldn't be remembered and
  // would come at every close.
  if (!store || !dialogs) return false;
  if (auto shown = store->get(CLOSE_NOTICE_SETTING); shown && *shown == util::Json(true))
    return false;
  // Asked before the notice is marked as shown, so closing the window while a tray host runs
  // doesn't use it up.
  if (tray_host && tray_host()) return false;
  // Marked before the box opens, not after its answer: a second close request in the meantime
  // finds it shown and simply hides the window. A failed save is only logged, and the notice still
  // appears.
  store->set(std::string(CLOSE_NOTICE_SETTING), true);
  if (auto saved = store->save(); !saved)
    log()->warn("app: {} not saved: {}", CLOSE_NOTICE_SETTING, saved.error());
  shell::MessageBox box;
  box.title = std::string(CLOSE_NOTICE_TITLE);
  auto session = app.state<shell::DesktopSession>();
  box.message = close_notice_text(toggle_window_shortcut(*store),
                                  session ? session->shortcuts() : shell::ShortcutWay::x11_grabs);
  // The window goes once the notice is read, so it is clear what the notice is about.
  dialogs->ask(std::move(box), [&app](bool) {
    // Either answer hides the window. It is looked up again because the answer comes later, when
    // the window may be gone; `app` is held by reference and must outlive the box.
    if (auto main = app.get_window("main")) (void)main->hide();
  });
  return true;
}
}  // namespace

shell::WindowEventHandler window_event_handler(std::function<shell::App*()> app,
                                               std::function<bool()> tray_host) {
  return [app = std::move(app), tray_host = std::move(tray_host)](shell::Window& window,
                                                                  shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::close_requested) return;
    if (window.label() == "main") {
      shell::App* running = app ? app() : nullptr;
      // The window stays visible behind the notice; the answer to the notice hides it.
      if (running && close_notice(*running, tray_host)) {
        event.prevent_close();
        return;
      }
    }
    // An overlay that closes goes (but the voice bar, which is only ever hidden).
    shell::App* running = app ? app() : nullptr;
    if (running && platform::overlay::closes_for_good(window.label())) {
      event.prevent_close();
      platform::overlay::close(*running, window.label());
      return;
    }
    // Reached by ordinary windows, by the main window when no notice is due, by the overlays that
    // aren't closed for good, and by any window while there is no application yet.
    hide_on_close(window, event);
  };
}

namespace {
void show_main(shell::App& app) {
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Links

std::optional<Link> parse_link(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  Link link;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    link.scheme.push_back(util::ascii_lower(c));
  }
  std::string_view rest = text.substr(colon + 1);
  // Cut first, so that a "/", "@" or ":" in the query can't be mistaken for part of the address,
  // and so that no query, such as a sign-in code, gets into a Link and from there into the log.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    rest.remove_prefix(authority.size());
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    // A colon with a "]" after it belongs to an IPv6 address: "[::1]:80" loses ":80", while
    // "[::1]" stays whole.
    if (auto port = authority.rfind(':');
        port != std::string_view::npos && authority.find(']', port) == std::string_view::npos)
      authority = authority.substr(0, port);
    link.host = std::string(authority);
  }
  link.path = std::string(rest);
  return link;
}

bool is_callback(const Link& link) {
  if (link.scheme != LINK_SCHEME || !link.host) return false;
  // parse_link() lower-cases only the scheme, so the host is folded here; the path has to match in
  // case.
  const std::string host = util::ascii_lower(*link.host);
  std::string_view path = link.path;
  // Removes one slash only: "/callback/" is accepted, "/callback//" is not.
  if (path.ends_with('/')) path.remove_suffix(1);
  return host == "auth" && path == "/callback";
}

std::string reduced(const Link& link) {
  return fmt::format("{}://{}{}", link.scheme, link.host.value_or(""), link.path);
}

void sign_in_callback(shell::App& app, const std::string& url) {
  auto auth = app.state<cloud::AuthState>();
  if (!auth) {
    // Says only that a callback came; the URL is kept out of the log because its query can carry
    // the sign-in code.
    log()->info("sign-in: callback received");
    return;
  }
  cloud::auth::SignInUi ui;
  ui.emit = [&app](std::string_view event, const util::Json& payload) { app.emit(event, payload); };
  ui.focus_main = [&app] { show_main(app); };
  // The URL goes on as it arrived, since a parsed Link no longer has the query.
  cloud::auth::sign_in_callback(*auth, url, ui);
}

void open_urls(shell::App& app, std::vector<std::string> urls) {
  log()->debug("deep-link: {} URLs", urls.size());
  std::vector<Link> links;
  for (const auto& url : urls) {
    auto link = parse_link(url);
    // The first callback settles the batch: other links are neither logged nor acted on, and
    // raising the window is left to the focus_main given to the sign-in.
    if (link && is_callback(*link)) {
      sign_in_callback(app, url);
      return;
    }
    if (link) links.push_back(*link);
  }
  // Links of other schemes are passed over without a line, and text that is no link was dropped
  // above.
  for (const auto& link : links)
    if (link.scheme == LINK_SCHEME)
      log()->info("deep link: not a sign-in callback: {}", reduced(link));
  show_main(app);
}

void log_given_up(const std::vector<std::string>& args) {
  // Starts at 1 to leave out the program path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto link = parse_link(args[i]))
      log()->warn("single-instance: gave up handing over {}", reduced(*link));
    else if (args[i] == QUIT_ARG)
      log()->warn("single-instance: gave up handing over {}", QUIT_ARG);
    else
      log()->warn("single-instance: gave up handing over an argument that is not a link");
  }
}

// The process entry reads --shortcut without the shell.
static_assert(SHORTCUT_OPTION == shell::SHORTCUT_ARG);

void second_instance(shell::App& app, std::vector<std::string> args, std::string) {
  // `quill --quit` (the desktop entry's Quit): the same exit as the tray's Quit, so a recording
  // asks first. The window is left as it is.
  if (args.size() > 1 && args[1] == QUIT_ARG) {
    log()->info("quit: a later launch asked Quill to quit");
    app.exit(0);
    return;
  }
  // `quill --shortcut <name>`: GNOME ran one of the custom shortcuts Quill added. A press, and
  // nothing more: the window stays as it is.
  if (args.size() > 2 && args[1] == shell::SHORTCUT_ARG) {
    // The cast gives null both when there is no shortcut component and when it is a kind that
    // can't be pressed by command; either way the launch ends with the log line.
    auto keys =
        std::dynamic_pointer_cast<shell::SessionShortcuts>(app.component<shell::GlobalShortcuts>());
    if (!keys || !keys->command_press(args[2]))
      log()->info("shortcuts: a launch pressed {}, which Quill has no shortcut for", args[2]);
    return;
  }
  bool handled = false;
  // The program path is looked at too, which does no harm: a plain path has no scheme and
  // parse_link() refuses it. The first callback is used and the rest ignored.
  for (const auto& a : args) {
    auto link = parse_link(a);
    if (link && is_callback(*link)) {
      sign_in_callback(app, a);
      handled = true;
      break;
    }
  }
  if (!handled)
    for (const auto& a : args)
      if (auto link = parse_link(a); link && link->scheme == LINK_SCHEME)
        log()->info("deep link: not a sign-in callback: {}", reduced(*link));
  auto main = app.get_window("main");
  if (!main) return;
  bool hidden_tray = false;
  if (auto store = app.component<shell::SettingsStore>())
    if (auto v = store->get("hideTrayIcon"); v && v->is_boolean()) hidden_tray = v->get<bool>();
  if (hidden_tray) (void)main->show();
  (void)main->set_focus();
}

std::optional<std::string> launch_shortcut(const std::vector<std::string>& args) {
  // Needs the name as well: "quill --shortcut" alone has two arguments and gives none. The
  // position is the one second_instance() checks, so first and later launches read the option
  // alike.
  if (args.size() > 2 && args[1] == shell::SHORTCUT_ARG) return args[2];
  return std::nullopt;
}

// Looks every 50 ms, on its own thread, whether the press can be done. With the default waits, a
// press that isn't ready is held for up to 30 seconds and then tried regardless; if no shortcut
// takes it within 60 seconds of the start, the main window shows instead. `app` is held by
// reference and must outlive the thread.
void press_after_launch(shell::App& app, LaunchPress press) {
  auto run = [&app, press = std::move(press)] {
    auto keys =
        std::dynamic_pointer_cast<shell::SessionShortcuts>(app.component<shell::GlobalShortcuts>());
    using Steady = std::chrono::steady_clock;
    // Both waits count from here, so the time spent getting ready also uses up the time for the
    // shortcut to be registered.
    const auto start = Steady::now();
    constexpr auto POLL = std::chrono::milliseconds(50);
    bool said_waiting = false;
    while (Steady::now() - start < press.registered_wait) {
      const bool ready = !press.ready || press.ready() || Steady::now() - start >= press.ready_wait;
      // command_press() does the press when it succeeds, so it must not be called before `ready`.
      // A false result isn't final: the shortcut may be registered later, and the next round tries
      // again.
      if (keys && ready && keys->command_press(press.name)) {
        log()->info("shortcuts: {} pressed, the key that started Quill ({} ms after its start)",
                    press.name,
                    std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start)
                        .count());
        return;
      }
      // Logged once; otherwise the loop would write this line some 20 times a second.
      if (!ready && !said_waiting) {
        said_waiting = true;
        log()->info("shortcuts: {}, the key that started Quill, waits for the voice", press.name);
      }
      std::this_thread::sleep_for(POLL);
    }
    log()->info("shortcuts: a launch pressed {}, which Quill has no shortcut for; the window shows",
                press.name);
    show_main(app);
  };
  if (auto started = util::spawn_detached_thread("launch-press", std::move(run)); !started)
    log()->warn("shortcuts: the press that started Quill can't be done: {}", started.error());
}

}  // namespace quill::app
