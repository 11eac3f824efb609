// The desktop web-view shell: windows and web views by label, packed pages, named commands
// from pages, events both ways, a state registry, components and run-loop events. Two
// implementations sit behind these interfaces: GTK/WebKitGTK (gtk_shell.h) for the product and
// a headless one (headless.h) for tests.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "util/json.h"

namespace quill::shell {

using Json = util::Json;

class MenuSet;
class MenuNode;

// The version of this shell layer, as pages may ask for it.
inline constexpr std::string_view SHELL_VERSION = "1.0.0";

// The exit code by which an exit request asks for a restart.
inline constexpr int RESTART_EXIT_CODE = 2'147'483'647;

// ---------------------------------------------------------------------------------------------
// Windows

struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // a packed page, relative to the app origin
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<std::pair<int, int>> position;  // none: the system places it
  bool visible = true;
  bool focus = true;
  bool transparent = false;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool focusable = true;
  bool click_through = false;
  bool skip_taskbar = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  // The colour under the page from the window's first frame, before the page has painted
  // anything, by the app's theme (0xRRGGBB). None: a transparent window paints nothing there and
  // any other window the toolkit's own background, which the web view covers in white.
  struct Background {
    std::uint32_t light = 0xffffff;
    std::uint32_t dark = 0xffffff;
  };
  std::optional<Background> background;
};

struct Point {
  int x = 0;
  int y = 0;
};
struct Size {
  int width = 0;
  int height = 0;
};

// One screen as the display server reports it, in physical pixels.
struct Monitor {
  std::string name;
  Point position;
  Size size;
  Point work_position;  // the part not taken by panels and docks
  Size work_size;
  double scale_factor = 1.0;
};

// What a window reports about itself; positions and sizes in physical pixels.
struct WindowInfo {
  std::string title;
  Point outer_position;
  Size outer_size;
  Point inner_position;
  Size inner_size;
  double scale_factor = 1.0;
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
};

// A window with its one web view. Every operation may be called from any thread; off the main
// thread it is handed to the main thread and the result only says it was handed over.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> set_position(int x, int y) = 0;
  virtual std::expected<void, std::string> set_size(int width, int height) = 0;
  virtual std::expected<void, std::string> set_always_on_top(bool on) = 0;
  // A window that never takes the keyboard focus (overlays that must not steal typing).
  virtual std::expected<void, std::string> set_focusable(bool focusable) = 0;
  // Pointer events pass through to whatever is below.
  virtual std::expected<void, std::string> set_click_through(bool on) = 0;
  virtual bool is_visible() const = 0;
  // Iconified by the window manager (shown in the taskbar only).
  virtual bool is_minimized() const = 0;
  // Sends an event to this window's page.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Shown and raised without taking the keyboard focus from the application the user is in.
  virtual std::expected<void, std::string> show_without_focus() = 0;
  virtual std::expected<void, std::string> set_min_size(int width, int height) = 0;
  virtual std::expected<void, std::string> toggle_maximize() = 0;
  // Leaves the window out of screenshots and screen sharing. X11 has no such thing, so the
  // GTK shell always answers CONTENT_PROTECTION_UNAVAILABLE.
  virtual std::expected<void, std::string> set_content_protected(bool on) = 0;
  // Whether the window's taskbar and pager entries are left out.
  virtual std::expected<void, std::string> set_skip_taskbar(bool skip) = 0;
  virtual WindowInfo info() const = 0;
  // The web view's inspector; only debug builds have one.
  virtual std::expected<void, std::string> toggle_devtools() = 0;
  // A menu bar above the page (null removes it), and a menu popped up at `at` (window
  // coordinates, logical pixels) or at the pointer.
  virtual std::expected<void, std::string> set_menu(std::shared_ptr<MenuNode> menu) = 0;
  virtual std::expected<void, std::string> popup_menu(std::shared_ptr<MenuNode> menu,
                                                      std::optional<Point> at) = 0;
};

// Why, too: the switch that offers it shows this text under it.
inline constexpr std::string_view CONTENT_PROTECTION_UNAVAILABLE =
    "hiding from screen capture isn't available on this system: X11 can't leave a window out of "
    "screenshots or screen shares";
inline constexpr std::string_view DEVTOOLS_UNAVAILABLE =
    "developer tools are only available in debug builds";
// Whether this build may open a web view's inspector.
bool devtools_allowed();

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };

// A window event; a close request can be refused, which keeps the window.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

// ---------------------------------------------------------------------------------------------
// Commands

// Answers one command call exactly once. Copies share the answer: whichever copy answers first
// wins and later answers are dropped. A call whose every copy goes away unanswered is answered
// with an error, so a page never waits forever.
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Reply(Sink sink);
  Reply() = default;

  bool ok(Json value) const;
  bool error(std::string text) const;
  // An error answered with a JSON value other than a text (an error object a view compares).
  bool error_value(Json value) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  Json args = Json::object();
  std::string window;   // label of the calling window, decided by the shell
  std::string webview;  // label of the calling web view
  // When the page's message repeated a key in some object, the strict reader's text for it
  // ("duplicate field `x`"); `args` then holds the last value. Empty otherwise.
  std::string repeated_key;
  Reply reply;
};

// The program's command dispatcher: true when it took the call (and will answer it).
using InvokeHandler = std::function<bool(CommandCall& call)>;

// The access check: may the page in window `window` (web view `webview`) call `command`?
// `local` tells whether the calling page is one of the app's own packed pages.
using AccessCheck = std::function<bool(std::string_view command, std::string_view window,
                                       std::string_view webview, bool local)>;

// The refusal texts a page receives.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {} not found"

// ---------------------------------------------------------------------------------------------
// Packed pages and the context the shell is built from

struct ServedFile {
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An image as pixels: 8-bit RGBA, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::string rgba;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created when the loop starts
  // Answers a request for a packed page by its path ("/index.html"); never fails for a path.
  std::function<ServedFile(std::string_view path)> serve;
  // The packed file at exactly `path`, or nothing: pages name images by these paths, never by
  // a path of the file system.
  std::function<std::optional<std::string>(std::string_view path)> asset;
  Image icon;  // every window's icon
  // A debug build's development server, whose pages then count as the app's own.
  std::optional<std::string> dev_origin;
  AccessCheck access;
  Json components = Json::object();  // component settings keyed by component name
};

// ---------------------------------------------------------------------------------------------
// Run-loop events

enum class RunEventKind { ready, reopen, exit_requested, exit };

class RunEvent {
 public:
  explicit RunEvent(RunEventKind kind, std::optional<int> code = std::nullopt,
                    bool by_signal = false)
      : kind_(kind), code_(code), by_signal_(by_signal) {}
  RunEventKind kind() const { return kind_; }
  std::optional<int> exit_code() const { return code_; }
  // An exit that SIGTERM or SIGINT asked for: the process ends shortly whatever the handler does
  // (shell/signal_exit.h), so refusing it only cuts the exit work short.
  bool by_signal() const { return by_signal_; }
  // Only an exit request can be refused.
  void prevent_exit() { prevented_ = kind_ == RunEventKind::exit_requested; }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> code_;
  bool by_signal_ = false;
  bool prevented_ = false;
};

class App;
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
using EventHandler = std::function<void(const Json& payload)>;
using ListenerId = std::uint64_t;

// ---------------------------------------------------------------------------------------------
// The state registry: one shared object per type.

class StateRegistry {
 public:
  // Registers `value` unless an object of that type is already there; returns whether it was
  // registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The object of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> objects_;
};

// ---------------------------------------------------------------------------------------------
// Components

class Component {
 public:
  virtual ~Component() = default;
  virtual std::string_view name() const = 0;
  // Called in registration order when the application is built.
  virtual std::expected<void, std::string> init(App& app, const Json& settings) = 0;
};

// ---------------------------------------------------------------------------------------------
// The application handle

class App {
 public:
  virtual ~App() = default;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  // Creates a window and its web view. From a thread other than the main one this waits for
  // the main thread to create it.
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowConfig& config) = 0;
  // Destroys the window of `label` with its web view and page, without a close request: from
  // the call on get_window finds none and a window of that label may be made again, and the page
  // can no longer call or emit. The widgets go on the main thread. False when there is none.
  virtual bool destroy_window(std::string_view label) = 0;

  // Events from the core: to every window (and the core's own listeners), or to one window.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual bool emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // The core's listeners for events from pages (and from emit()).
  virtual ListenerId listen(std::string event, EventHandler handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Runs `fn` on the main thread (later, even when called on it); false when the loop is gone.
  virtual bool run_on_main_thread(std::function<void()> fn) = 0;
  // Asks the loop to end: an exit request the run-event handler may refuse, then the exit.
  virtual void exit(int code) = 0;
  void restart() { exit(RESTART_EXIT_CODE); }

  virtual StateRegistry& registry() = 0;
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return registry().manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return const_cast<App*>(this)->registry().template state<T>();
  }

  virtual const Context& context() const = 0;
  virtual const std::vector<std::shared_ptr<Component>>& components() const = 0;

  // The screens, the first being the primary one; never empty.
  virtual std::vector<Monitor> monitors() = 0;
  virtual Point cursor_position() = 0;
  // Pointer movement as news rather than questions: `moved` gets the pointer's position (on a
  // thread of the shell's) whenever it has moved, at most about every 20 ms while it moves and
  // never while it rests, until the returned handle is dropped. Null where the shell can't tell
  // (the caller then asks cursor_position()).
  class PointerWatch {
   public:
    virtual ~PointerWatch() = default;
  };
  virtual std::unique_ptr<PointerWatch> watch_pointer(std::function<void(Point)> moved) {
    (void)moved;
    return nullptr;
  }
  // "light" or "dark"; none follows the desktop.
  virtual void set_theme(std::optional<std::string> theme) = 0;
  virtual std::string theme() = 0;
  // Every menu of the application (tray, menu bars, pop-ups).
  virtual MenuSet& menus() = 0;
  // Core listeners that learn which window emitted an event ("" for the core itself).
  using SourcedHandler = std::function<void(const std::string& source, const Json& payload)>;
  virtual ListenerId listen_sourced(std::string event, SourcedHandler handler) = 0;
  // A listener that accepts `event` only when the page of window `window` emitted it.
  ListenerId listen_from(std::string window, std::string event, EventHandler handler) {
    return listen_sourced(std::move(event),
                          [window = std::move(window), handler = std::move(handler)](
                              const std::string& source, const Json& payload) {
                            if (source == window) handler(payload);
                          });
  }
  // The first component of type T, or null.
  template <class T>
  std::shared_ptr<T> component() const {
    for (const auto& c : components())
      if (auto p = std::dynamic_pointer_cast<T>(c)) return p;
    return nullptr;
  }
};

// A built application, ready to run its loop.
class Application {
 public:
  virtual ~Application() = default;
  virtual App& handle() = 0;
  // Runs the loop on the calling (main) thread: creates the configured windows, runs the setup
  // hook, delivers ready, and returns the exit code when the loop ends.
  virtual std::expected<int, std::string> run(RunEventHandler handler) = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  Builder& plugin(std::shared_ptr<Component> component) {
    components_.push_back(std::move(component));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
  }
  // Builds the application and initialises the components in the order they were added.
  virtual std::expected<std::unique_ptr<Application>, std::string> build(Context context) = 0;

 protected:
  std::vector<std::shared_ptr<Component>> components_;
  SetupHook setup_;
  InvokeHandler invoke_;
  WindowEventHandler window_event_;
};

}  // namespace quill::shell
