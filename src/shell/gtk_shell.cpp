#include "shell/gtk_shell.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/activation.h"
#include "shell/components.h"
#include "shell/core.h"
#include "shell/drawing.h"
#include "shell/drawn_area.h"
#include "shell/file_drop.h"
#include "shell/image.h"
#include "shell/menu.h"
#include "shell/plugins.h"
#include "shell/pointer_motion.h"
#include "shell/signal_exit.h"
#include "shell/upload_pool.h"
#include "shell/view_settings.h"
#include "shell/window_shape.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/test_switch.h"
#include "util/thread.h"

namespace quill::shell {

// GTK widgets of a menu (gtk_components.cpp); a bar for a window or a menu to pop up.
GtkWidget* build_gtk_menu(const MenuSnapshot& snapshot, MenuSet& set, bool bar);

namespace {

auto log() { return util::logger("shell"); }

// Whether the pages talk through the web process's channel (use_page_channel, below).
bool page_channel();

// The page side of the bridge. It stays inside a closure; the page sees one frozen object.
constexpr std::string_view BRIDGE_SCRIPT = R"JS(
(function () {
  if (window.__QUILL_INTERNALS__) return;
  // The web process's channel (web_extension/page_channel.cpp), else WebKit's script messages.
  const send = window.__QUILL_SEND__;
  const channel = send ? { postMessage: (text) => send(text) }
    : window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quill;
  // This document's key: a reply carries the key of the document whose call it answers, so one
  // made before a reload can't answer the new document's call of the same number.
  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)),
    (n) => n.toString(16).padStart(8, '0')).join('');
  let nextId = 1;
  const pending = new Map();
  const handlers = new Map();
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!channel) { reject('no shell'); return; }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      channel.postMessage(JSON.stringify({ id, cmd, args: args === undefined ? {} : args, page }));
    });
  }
  function reply(id, ok, value, from) {
    if (from !== page) return;
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  async function listen(event, handler) {
    let set = handlers.get(event);
    const first = !set;
    if (first) { set = new Set(); handlers.set(event, set); }
    const entry = (e) => handler(e);
    set.add(entry);
    if (first) await invoke('plugin:event|listen', { event });
    return async () => {
      set.delete(entry);
      if (set.size === 0 && handlers.get(event) === set) {
        handlers.delete(event);
        await invoke('plugin:event|unlisten', { event });
      }
    };
  }
  function dispatch(event, payload) {
    const set = handlers.get(event);
    if (!set) return;
    for (const h of [...set]) { try { h({ event, payload }); } catch (e) { console.error(e); } }
  }
  const emit = (event, payload) =>
    invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  Object.defineProperty(window, '__QUILL_INTERNALS__', {
    value: Object.freeze({ invoke, listen, emit, emitTo, reply, dispatch, label: __LABEL__ }),
    writable: false, configurable: false, enumerable: false });
})();
)JS";

std::atomic<bool> g_gtk_ready{false};
std::once_flag g_gtk_once;

bool ensure_gtk() {
  std::call_once(g_gtk_once, [] { g_gtk_ready = gtk_init_check(nullptr, nullptr); });
  return g_gtk_ready;
}

class GtkShellApp;

// Runs `fn` on the main thread and waits for its value; at once when already there.
template <class T>
std::optional<T> on_main_wait(App& app, bool on_main, std::function<T()> fn) {
  if (on_main) return fn();
  auto [tx, rx] = util::make_oneshot<T>();
  auto slot = std::make_shared<decltype(tx)>(std::move(tx));
  if (!app.run_on_main_thread([slot, fn = std::move(fn)] { slot->send(fn()); }))
    return std::nullopt;
  return rx.wait_for(std::chrono::seconds(5));
}

// Every window's icon, made from `icon`'s pixels, which it takes. Window managers show a window's
// icon at 256 pixels at most, so a larger one is kept at 256: GTK on X11 sets no icon at all from
// the packed icon's 512 × 512 pixels, and those (1 MiB) and GTK's copy of them stayed in memory
// for the life of the program.
constexpr int WINDOW_ICON_KEPT = 256;
void set_default_icon(Image icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return;
  auto* pixels = new std::string(std::move(icon.rgba));
  GBytes* data = g_bytes_new_with_free_func(
      pixels->data(), pixels->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      pixels);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(data);
  if (const int side = std::max(icon.width, icon.height); side > WINDOW_ICON_KEPT) {
    GdkPixbuf* kept = gdk_pixbuf_scale_simple(
        pixbuf, std::max(1, icon.width * WINDOW_ICON_KEPT / side),
        std::max(1, icon.height * WINDOW_ICON_KEPT / side), GDK_INTERP_HYPER);
    if (kept) {
      g_object_unref(pixbuf);
      pixbuf = kept;
    }
  }
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

// One app at a time owns the scheme handler (the scheme is registered once per process).
std::atomic<GtkShellApp*> g_current_app{nullptr};

class GtkShellWindow : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkShellApp* app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  ~GtkShellWindow() override;

  const std::string& label() const override { return config_.label; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> set_position(int x, int y) override;
  std::expected<void, std::string> set_size(int width, int height) override;
  std::expected<void, std::string> set_always_on_top(bool on) override;
  std::expected<void, std::string> set_focusable(bool focusable) override;
  std::expected<void, std::string> set_click_through(bool on) override;
  bool is_visible() const override { return visible_.load(); }
  bool is_minimized() const override { return minimized_.load(); }
  void emit(std::string_view event, const Json& payload) override;
  std::expected<void, std::string> show_without_focus() override;
  std::expected<void, std::string> set_min_size(int width, int height) override;
  std::expected<void, std::string> toggle_maximize() override;
  std::expected<void, std::string> set_content_protected(bool) override {
    return std::unexpected(std::string(CONTENT_PROTECTION_UNAVAILABLE));
  }
  std::expected<void, std::string> set_skip_taskbar(bool skip) override;
  WindowInfo info() const override;
  std::expected<void, std::string> toggle_devtools() override;
  std::expected<void, std::string> set_menu(std::shared_ptr<MenuNode> menu) override;
  std::expected<void, std::string> popup_menu(std::shared_ptr<MenuNode> menu,
                                              std::optional<Point> at) override;
  void redraw_menu();  // main thread

  void build();  // main thread
  // Paints the window's background colour for the app's theme (main thread).
  void apply_background(bool dark);
  void evaluate(std::string script);
  // Runs `script` in the page, in the world named `world` (empty: the page's own).
  void run_script(const std::string& script, const std::string& world);
  void destroyed();
  // The page's report of what it draws, and the screen's compositing switched (main thread).
  void drawn_area_reported(std::string_view report);
  void update_shape();
  void page_loaded();
  GtkWidget* widget() const { return window_; }
  WebKitWebView* webview() const { return webview_; }
  GtkShellApp* app() const { return app_; }
  void set_iconified(bool iconified) { minimized_ = iconified; }
  // A drag of files from another application over the page (main thread).
  struct FileDrag {
    bool inside = false;    // "drag://enter" sent, no leave yet
    bool awaiting = false;  // dropped, its paths asked for
    Point at;
  } file_drag;

 private:
  // Runs `fn` with the live widgets on the main thread; the window may be gone by then.
  std::expected<void, std::string> on_main(std::function<void(GtkShellWindow&)> fn);
  void apply_click_through();
  // The steps of build(), in its order (main thread).
  void make_toplevel();
  bool see_through(GdkScreen* screen);
  void make_content_manager(GdkScreen* screen, bool transparent);
  void make_view(bool transparent);
  void connect_view();
  void load_page();
  // Checks the size and position asked for by set_size and set_position a little later, and asks
  // again for what the window manager left undone (main thread).
  void confirm_geometry();
  void check_geometry();

  GtkShellApp* app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  std::shared_ptr<MenuNode> menu_;  // main thread
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
  bool click_through_ = false;
  // A transparent window's see-through parts need a compositing manager and views that draw with
  // OpenGL. Without them the window is cut to what its page draws (see drawn_area.h); a window
  // made with a visual that has an alpha channel, on a composited screen, keeps its full shape.
  bool alpha_visual_ = false;
  bool shaped_ = false;
  // Whether the page's reporter of what it draws is on (see report_drawn_area).
  bool reporting_ = false;
  void report_drawn_area(bool on);
  std::vector<DrawnBox> drawn_;  // the page's last report
  GdkScreen* screen_ = nullptr;
  gulong composited_handler_ = 0;
  // What set_size and set_position asked for lately, while it is being checked (main thread).
  std::optional<std::pair<int, int>> wanted_size_, wanted_position_;
  int checks_left_ = 0;
  guint check_source_ = 0;
  // The background colour's style, when the window has one (main thread).
  GtkCssProvider* background_css_ = nullptr;
  // Where the window's frame was when it was hidden: GTK forgets a window's place when it is
  // unmapped, so a window shown again goes back there (main thread).
  std::optional<std::pair<int, int>> hidden_at_;
  void remember_place();
  void restore_place();
  // Readies the window to come forward with the leave of the launch that asked for it
  // (activation.h), taking that leave when `take`: the desktop's token (empty when the launch
  // brought none) and the launch's X server time; none when there is no leave to use (main
  // thread).
  struct LaunchLeave {
    std::string token;
    guint32 time = 0;
  };
  std::optional<LaunchLeave> ready_for_launch(bool take);
};

class GtkShellApp : public App, public Application {
 public:
  GtkShellApp(Context context, std::vector<std::shared_ptr<Component>> components, SetupHook setup,
              InvokeHandler invoke, WindowEventHandler window_event)
      : context_(std::move(context)),
        components_(std::move(components)),
        setup_(std::move(setup)),
        window_event_(std::move(window_event)),
        core_(context_.access, std::move(invoke),
              [this](const std::string& label, const std::string& event, const Json& payload) {
                if (auto w = get_window(label)) w->emit(event, payload);
              }),
        plugins_(*this),
        main_thread_(std::this_thread::get_id()) {
    for (const auto& c : components_)
      if (auto guard = std::dynamic_pointer_cast<NavGuard>(c)) nav_guard_ = guard;
    core_.set_plugins([this](CommandCall& call) { return plugins_.handle(call); });
    core_.on_forget([this](const std::string& label) { plugins_.forget(label); });
    // A changed menu redraws the menu bars that show it.
    menus_.on_change([this] {
      run_on_main_thread([this] {
        for (const auto& label : window_labels())
          if (auto w = gtk_window(label)) w->redraw_menu();
      });
    });
    if (context_.icon.width > 0) set_default_icon(std::exchange(context_.icon, {}));
  }
  ~GtkShellApp() override {
    core_.stop();
    alive_ = false;
    GtkShellApp* self = this;
    g_current_app.compare_exchange_strong(self, nullptr);
  }

  // App
  std::shared_ptr<Window> get_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::shared_ptr<GtkShellWindow> gtk_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  // The web view a new window's view shares its web process with: the main window's, else any
  // other live window's (main thread).
  WebKitWebView* related_view(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto main = windows_.find(std::string_view("main"));
    if (main != windows_.end() && main->first != label && main->second->webview())
      return main->second->webview();
    for (const auto& [other, w] : windows_)
      if (other != label && w->webview()) return w->webview();
    return nullptr;
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowConfig& config) override;
  bool destroy_window(std::string_view label) override;
  void emit(std::string_view event, const Json& payload) override { core_.emit(event, payload); }
  bool emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    return core_.emit_to(label, event, payload);
  }
  ListenerId listen(std::string event, EventHandler handler) override {
    return core_.listen(std::move(event), std::move(handler));
  }
  ListenerId listen_sourced(std::string event, SourcedHandler handler) override {
    return core_.listen_sourced(std::move(event), std::move(handler));
  }
  void unlisten(ListenerId id) override { core_.unlisten(id); }
  std::vector<Monitor> monitors() override;
  Point cursor_position() override;
  std::unique_ptr<PointerWatch> watch_pointer(std::function<void(Point)> moved) override;
  void set_theme(std::optional<std::string> theme) override;
  std::string theme() override;
  MenuSet& menus() override { return menus_; }
  bool run_on_main_thread(std::function<void()> fn) override;
  void exit(int code) override;
  StateRegistry& registry() override { return registry_; }
  const Context& context() const override { return context_; }
  const std::vector<std::shared_ptr<Component>>& components() const override { return components_; }

  // Application
  App& handle() override { return *this; }
  std::expected<int, std::string> run(RunEventHandler handler) override;

  std::expected<void, std::string> init_components() {
    for (const auto& c : components_) {
      const std::string name(c->name());
      const Json settings =
          context_.components.contains(name) ? context_.components[name] : Json::object();
      if (auto r = c->init(*this, settings); !r) return std::unexpected(name + ": " + r.error());
    }
    return {};
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // A debug build's development server counts as the app's own pages.
  bool dev_page(std::string_view uri) const {
    return context_.dev_origin && uri.starts_with(*context_.dev_origin + "/");
  }
  bool navigation_allowed(std::string_view uri) const {
    if (dev_page(uri)) return true;
    if (nav_guard_) return nav_guard_->allows(uri);
    // Without a guard only the app's own pages load.
    return page_is_local(uri);
  }
  void page_message(GtkShellWindow& window, std::string_view text);
  bool current(const GtkShellWindow& window);
  void window_close_requested(GtkShellWindow& window, bool& keep);
  void window_destroyed(GtkShellWindow& window);
  void page_committed(GtkShellWindow& window) { core_.forget_window(window.label()); }
  ServedFile serve(std::string_view path) const {
    return context_.serve ? context_.serve(path) : ServedFile{"not found", "text/plain", {}};
  }
  // The label of the window whose page is `view`, or "" (main thread).
  std::string label_of(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    for (const auto& [label, window] : windows_)
      if (window->webview() == view) return label;
    return {};
  }

 private:
  void deliver(RunEvent& event) {
    if (run_handler_)
      util::catch_and_log("shell: the run-event handler failed",
                          [&] { run_handler_(*this, event); });
  }
  // `by_signal`: asked by SIGTERM or SIGINT, which no run-event handler may refuse.
  void exit_on_main(int code, bool by_signal = false);

  Context context_;
  std::vector<std::shared_ptr<Component>> components_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  RunEventHandler run_handler_;
  StateRegistry registry_;
  MenuSet menus_;
  Core core_;
  Plugins plugins_;
  std::shared_ptr<NavGuard> nav_guard_;
  std::mutex theme_mutex_;
  std::optional<std::string> theme_;
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> looping_{false};
  int exit_code_ = 0;
  bool exiting_ = false;
};

// ---------------------------------------------------------------------------------------------
// Main-thread hand-over

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  util::catch_and_log("shell: a main-thread closure failed", posted->fn);
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

// A process started with the test switch (util/test_switch.h) lets a WebDriver session
// (WebKitWebDriver, which starts the program itself) drive its windows. A normal start never
// allows automation, and its web views are not controlled by it.
bool automation_switch() { return util::test_switch::automation(); }

// ---------------------------------------------------------------------------------------------
// The custom scheme

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GtkShellApp* app = g_current_app.load();
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(APP_ORIGIN) + "/";
  if (!app || !(uri.starts_with(prefix) || uri == APP_ORIGIN)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an app page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServedFile file = app->serve(path && *path ? path : "/");
  const gsize size = file.body.size();
  // Under the test switch every request is logged with the window it came from, so the tests see
  // what each page really fetches (a file fetched twice is asked for twice).
  if (automation_switch())
    log()->info("shell: served {} to {} ({} bytes)", path ? path : "/",
                app->label_of(webkit_uri_scheme_request_get_web_view(request)), size);
  GBytes* bytes = g_bytes_new(file.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of its own the response takes its type from them, not from the call above.
  soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
  for (const auto& [name, value] : file.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The session's first browsing context is the main window: WebDriver asks for a new one when it
// starts a session, and the program has no other kind of window to give it. The overlays are
// browsing contexts of the session too (their views are controlled by automation) and show up
// among its window handles as the core opens them.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
  GtkShellApp* app = g_current_app.load();
  auto main = app ? app->gtk_window("main") : nullptr;
  return main ? main->webview() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  log()->info("shell: an automation session started (test switch)");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quill");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

// The web process's memory checks. WebKit reads the process's own footprint (its private pages)
// every `poll` seconds and, past the strict threshold, collects garbage, drops compiled code and
// gives free pages back to the system; past the conservative one it drops its caches. Its default
// limit is the machine's memory (at most 3 GB), past which Quill never comes, so whatever a closed
// overlay or a page opened once leaves behind would stay for the rest of the day. The strict
// threshold sits just above what the main window and the voice bar use at rest (about 46 MiB), so
// the checks cost nothing while Quill rests and bring it back there after a view goes; a process
// past it is never ended for it (kill threshold 0).
constexpr unsigned WEB_MEMORY_LIMIT_MIB = 100;
constexpr double WEB_CONSERVATIVE_THRESHOLD = 0.48;
constexpr double WEB_STRICT_THRESHOLD = 0.5;
constexpr double WEB_MEMORY_POLL_S = 30;

WebKitMemoryPressureSettings* memory_pressure_settings() {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, WEB_MEMORY_LIMIT_MIB);
  webkit_memory_pressure_settings_set_conservative_threshold(s, WEB_CONSERVATIVE_THRESHOLD);
  webkit_memory_pressure_settings_set_strict_threshold(s, WEB_STRICT_THRESHOLD);
  webkit_memory_pressure_settings_set_kill_threshold(s, 0);
  webkit_memory_pressure_settings_set_poll_interval(s, WEB_MEMORY_POLL_S);
  return s;
}

// WebKit raises the threads that receive its processes' messages to real-time priority. One of
// them, spinning for a lock while the thread it had taken the processor from waited behind it, now
// and then held a window's first page up by half a second. The program's views gain nothing from
// real-time threads, so WebKit's switch for them (exported by its library, not part of its API:
// skipped when a version lacks it) is turned off before the first view.
void keep_web_threads_at_normal_priority() {
  using Singleton = void* (*)();
  using SetEnabled = void (*)(void*, bool);
  auto* singleton =
      reinterpret_cast<Singleton>(dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads9singletonEv"));
  auto* set_enabled =
      reinterpret_cast<SetEnabled>(dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads10setEnabledEb"));
  if (singleton && set_enabled)
    set_enabled(singleton(), false);
  else
    log()->info("shell: WebKit's real-time threads stay as they are (no switch for them)");
}

// The folder of the module that carries the pages' messages through the web process: beside the
// library that holds this code (the desktop library, in the build tree or an install), else, in
// test builds only, the build tree's. None when neither holds it; the pages then post WebKit's
// script messages, which work as well but start a JavaScript engine in this process to read.
std::optional<std::string> page_channel_folder() {
  namespace fs = std::filesystem;
  std::vector<fs::path> places;
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&page_channel_folder), &info) && info.dli_fname)
    places.push_back(fs::path(info.dli_fname).parent_path() / "lib" / "web-extensions");
  if (auto built = util::test_switch::web_extensions_folder()) places.emplace_back(*built);
  std::error_code ec;
  for (const auto& place : places)
    if (fs::exists(place / "libquill-web-extension.so", ec)) return place.string();
  return std::nullopt;
}

std::atomic<bool> g_page_channel{false};
bool page_channel() { return g_page_channel; }

void use_page_channel(WebKitWebContext* ctx) {
  auto folder = page_channel_folder();
  g_page_channel = folder.has_value();
  if (!folder) {
    log()->info("shell: no web process channel; the pages post script messages");
    return;
  }
  webkit_web_context_set_web_extensions_directory(ctx, folder->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      ctx, g_variant_new_string(std::string(DRAWN_AREA_WORLD).c_str()));
}

// One web context for the process, made on the first build. Its website data and cache live in
// the app's own private folders; without them (no home folder) the views keep nothing on disk.
WebKitWebContext* web_context(std::string_view identifier = {}) {
  static WebKitWebContext* context = [identifier] {
    WebKitWebsiteDataManager* manager = nullptr;
    auto folders = prepare_web_data_folders(identifier.empty() ? "quill" : identifier);
    if (folders) {
      manager =
          webkit_website_data_manager_new("base-data-directory", folders->data.c_str(),
                                          "base-cache-directory", folders->cache.c_str(), nullptr);
    } else {
      log()->warn("shell: web views keep no data on disk: {}", folders.error());
      manager = webkit_website_data_manager_new_ephemeral();
    }
    WebKitMemoryPressureSettings* pressure = memory_pressure_settings();
    WebKitWebContext* ctx =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                        "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(manager);
    // Once the context has set WebKit's threading up, before any view starts a web process.
    keep_web_threads_at_normal_priority();
    use_page_channel(ctx);
    // The pages are the packed ones, served from memory by the scheme handler below; keeping
    // copies of them in the web and network processes' caches too would only cost memory.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, "quill", on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quill");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quill");
    if (automation_switch()) {
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    return ctx;
  }();
  return context;
}

// ---------------------------------------------------------------------------------------------
// Signals

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  window->app()->page_message(*window, text);
  g_free(text);
}

// A page's message through the web process's channel: a string, named after the world its
// script ran in ("quill" for the page's own, the drawn-area world for the reporter's).
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return TRUE;
  const char* text = g_variant_get_string(params, nullptr);
  const std::string_view name = webkit_user_message_get_name(message);
  if (name == "quill") {
    window->app()->page_message(*window, text);
  } else if (name == DRAWN_AREA_WORLD) {
    window->drawn_area_reported(text);
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // Pages never open windows of their own; the core creates every window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      !window->app()->navigation_allowed(uri ? uri : "")) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      window->app()->navigation_allowed(uri ? uri : "");  // logs a refusal of foreign pages
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_drawn_area(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  static_cast<GtkShellWindow*>(data)->drawn_area_reported(text);
  g_free(text);
}

void on_composited_changed(GdkScreen*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->update_shape();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) window->app()->page_committed(*window);
  if (event == WEBKIT_LOAD_FINISHED) window->page_loaded();
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<GtkShellWindow*>(data)->set_iconified(
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  bool keep = false;
  window->app()->window_close_requested(*window, keep);
  return keep ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  window->app()->window_destroyed(*window);
}

// Files dragged from another application: the web view would hand the page only the files'
// contents, so the shell takes these drags and tells the page (and first the core) the paths.
// Drags that start inside a page stay the web view's.
bool external_files(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  if (!external_files(context)) return FALSE;
  auto* window = static_cast<GtkShellWindow*>(data);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  window->file_drag.at = {x, y};
  if (!window->file_drag.inside) {
    window->file_drag.inside = true;
    drag_entered(*window->app(), window->label(), {x, y});
  } else {
    drag_moved(*window->app(), window->label(), {x, y});
  }
  return TRUE;
}

// GTK sends a leave before every drop as well.
void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  if (!window->file_drag.inside) return;
  window->file_drag.inside = false;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  drag_left(*window->app(), window->label());
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  if (!external_files(context)) return FALSE;
  auto* window = static_cast<GtkShellWindow*>(data);
  window->file_drag.awaiting = true;
  window->file_drag.at = {x, y};
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  if (!window->file_drag.awaiting) return;
  window->file_drag.awaiting = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty()) files_dropped(*window->app(), window->label(), paths, window->file_drag.at);
}

// The page's own "web process crashed" would leave a blank window; reload it once asked.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                   gpointer) {
  log()->warn("shell: a page's web process ended; reloading the page");
  webkit_web_view_reload(view);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// GtkShellWindow

GtkShellWindow::~GtkShellWindow() {
  if (composited_handler_) g_signal_handler_disconnect(screen_, composited_handler_);
  if (background_css_) g_object_unref(background_css_);
}

void GtkShellWindow::apply_background(bool dark) {
  if (!window_ || !config_.background || !background_css_) return;
  const std::uint32_t rgb = dark ? config_.background->dark : config_.background->light;
  const std::string css = fmt::format("window {{ background-color: #{:06x}; }}", rgb & 0xffffff);
  gtk_css_provider_load_from_data(background_css_, css.c_str(), -1, nullptr);
  const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(webview_, &colour);
}

// The frame's origin (gtk_window_get_position with the default gravity), which is what
// gtk_window_move places: keeping the client area's origin instead would put the window back
// higher by the title bar's height each time.
void GtkShellWindow::remember_place() {
  if (!gtk_widget_get_mapped(window_)) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
    hidden_at_.reset();
    return;
  }
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  hidden_at_ = {x, y};
}

void GtkShellWindow::restore_place() {
  if (!hidden_at_ || gtk_widget_get_visible(window_)) return;
  gtk_window_move(GTK_WINDOW(window_), hidden_at_->first, hidden_at_->second);
  hidden_at_.reset();
}

void GtkShellWindow::destroyed() {
  if (composited_handler_) g_signal_handler_disconnect(screen_, composited_handler_);
  composited_handler_ = 0;
  window_ = nullptr;
  webview_ = nullptr;
}

std::expected<void, std::string> GtkShellWindow::on_main(std::function<void(GtkShellWindow&)> fn) {
  if (app_->on_main_thread()) {
    if (!window_) return std::unexpected("the window is gone");
    fn(*this);
    return {};
  }
  std::weak_ptr<GtkShellWindow> weak = weak_from_this();
  if (!app_->run_on_main_thread([weak, fn = std::move(fn)] {
        if (auto self = weak.lock(); self && self->window_) fn(*self);
      })) {
    return std::unexpected("the event loop is gone");
  }
  return {};
}

// The window, its page's view and its first load, in that order: the view needs the window's
// visual, and the page's scripts must be in place before anything loads.
void GtkShellWindow::build() {
  make_toplevel();
  GdkScreen* screen = gtk_widget_get_screen(window_);
  const bool transparent = see_through(screen);
  make_content_manager(screen, transparent);
  make_view(transparent);
  connect_view();
  load_page();
}

void GtkShellWindow::make_toplevel() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  give_back_upload_memory_after_painting(window_);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config_.min_width;
    geometry.min_height = config_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window_), config_.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window_), config_.resizable);
  // GTK sizes a window that can't be resized to at least its content's natural size, and the web
  // view asks for 200 pixels of height, so a fixed window's size is pinned as its request.
  if (!config_.resizable) gtk_widget_set_size_request(window_, config_.width, config_.height);
  gtk_window_set_keep_above(GTK_WINDOW(window_), config_.always_on_top);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), config_.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), config_.focusable && config_.focus);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), config_.skip_taskbar);
  if (config_.position)
    gtk_window_move(GTK_WINDOW(window_), config_.position->first, config_.position->second);
}

// Whether the window's see-through parts show what lies behind it, and its visual set for them.
// Transparency needs a compositor; without one the window keeps an ordinary background. It also
// needs the views to draw with OpenGL: drawing on the processor, WebKit paints a page's changes
// over the window's last picture, so what the page made transparent stays on the screen (the
// voice bar went on showing a quick voice note's pill long after the note had ended). There the
// window is cut to what its page draws, as without a compositor.
bool GtkShellWindow::see_through(GdkScreen* screen) {
  const bool transparent =
      config_.transparent && gdk_screen_is_composited(screen) && gpu_drawing();
  if (transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window_, visual);
      alpha_visual_ = true;
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  return transparent;
}

// The page's scripts and message channels: the bridge, and the reporter of what it draws for a
// window that may be cut to it.
void GtkShellWindow::make_content_manager(GdkScreen* screen, bool transparent) {
  content_ = webkit_user_content_manager_new();
  std::string bridge(BRIDGE_SCRIPT);
  bridge.replace(bridge.find("__LABEL__"), 9, Json(config_.label).dump());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, "script-message-received::quill", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, "quill");
  if (!cut_to_drawn_area(config_.transparent, config_.decorations)) return;
  // The page reports what it draws only while the window is cut: the reporter measures the whole
  // page on every change, which a busy page can't afford for nothing. It starts and stops with
  // the compositing manager (update_shape).
  const std::string world(DRAWN_AREA_WORLD);
  const std::string channel(DRAWN_AREA_CHANNEL);
  g_signal_connect(content_, ("script-message-received::" + channel).c_str(),
                   G_CALLBACK(on_drawn_area), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, channel.c_str(),
                                                                       world.c_str());
  WebKitUserScript* reporter = webkit_user_script_new_for_world(
      drawn_area_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, reporter);
  webkit_user_script_unref(reporter);
  screen_ = screen;
  composited_handler_ =
      g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
  if (!transparent && gdk_screen_is_composited(screen))
    log()->info("shell: pages are drawn on the processor; window {} shows only what its page draws",
                config_.label);
  else if (!transparent)
    log()->info("shell: no compositing manager; window {} shows only what its page draws",
                config_.label);
}

// The page's view with the shell's settings, and the colours it shows before its page paints.
void GtkShellWindow::make_view(bool transparent) {
  // All windows' pages share one web process: a view made while another exists is related to it
  // (same context, same process), which saves a whole web process per overlay. Scripts and
  // message handlers stay each view's own: the content manager is per view.
  WebKitSettings* view_settings = new_view_settings();
  if (WebKitWebView* related = app_->related_view(config_.label)) {
    // A related view is under automation when the view it is related to is: WebKitGTK 2.52
    // refuses the flag given again beside it (a critical warning, the value ignored).
    webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                            "settings", view_settings, "user-content-manager",
                                            content_, nullptr));
  } else {
    webview_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "settings",
                                     view_settings, "user-content-manager", content_,
                                     "is-controlled-by-automation", automation_switch(), nullptr));
  }
  g_object_unref(view_settings);  // the web view holds it
  g_object_unref(content_);       // the web view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(webview_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, devtools_allowed());
  // The smoke test reads the pages' console (errors, refused loads) from standard output.
  if (util::test_switch::web_console())
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(webview_, &clear);
  }
  // Until its page paints, a window shows what lies under the page: the window's own background
  // and the web view's. Both are the page's colour, so the window looks ready from its first
  // frame instead of showing a title bar over whatever is behind it.
  if (config_.background) {
    background_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(background_css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    apply_background(app_->theme() == "dark");
  }
}

// The view's and the window's signals, and the view in the window below an optional menu bar.
void GtkShellWindow::connect_view() {
  g_signal_connect(webview_, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(webview_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(webview_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(webview_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(webview_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(webview_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_widget_show(box_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

// The page at the app's origin (a path is taken as one there), then the window as configured.
void GtkShellWindow::load_page() {
  std::string url = config_.url;
  if (!url.starts_with(std::string(APP_ORIGIN)) && url != "about:blank" && !app_->dev_page(url)) {
    if (!url.starts_with("/")) url.insert(url.begin(), '/');
    url = std::string(APP_ORIGIN) + url;
  }
  // Without compositing nothing shows until the page says what it draws.
  update_shape();
  webkit_web_view_load_uri(webview_, url.c_str());
  gtk_widget_show(GTK_WIDGET(webview_));
  if (config_.visible) {
    gtk_widget_show(window_);
    visible_ = true;
    if (config_.focus && config_.focusable) gtk_window_present(GTK_WINDOW(window_));
  }
  if (config_.click_through) {
    click_through_ = true;
    gtk_widget_realize(window_);
    apply_click_through();
  }
}

void GtkShellWindow::drawn_area_reported(std::string_view report) {
  auto boxes = read_drawn_area(report);
  if (!boxes) {
    log()->warn("shell: window {} sent an unreadable drawn area: {}", config_.label, boxes.error());
    return;
  }
  drawn_ = std::move(*boxes);
  update_shape();
}

// Switches the page's reporter on or off. Every page gets it switched off (build) and is told
// once loaded (page_loaded).
void GtkShellWindow::report_drawn_area(bool on) {
  if (reporting_ == on) return;
  reporting_ = on;
  page_loaded();
  log()->debug("shell: window {} {} what its page draws", config_.label,
               on ? "follows" : "no longer follows");
}

void GtkShellWindow::page_loaded() {
  // Before its first load the page is told once it has loaded.
  if (!webview_ || !screen_ || !webkit_web_view_get_uri(webview_)) return;
  run_script(drawn_area_switch(reporting_), std::string(DRAWN_AREA_WORLD));
}

// The window is cut behind GTK's back (window_shape.h): GTK 3 paints a window it knows to be
// shaped wrongly in the GPU drawing mode, and the mode can't change (new_view_settings).
void GtkShellWindow::update_shape() {
  if (!window_ || !screen_) return;
  if (alpha_visual_ && gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
    report_drawn_area(false);
    if (shaped_) {
      uncut_x_window(window_);
      shaped_ = false;
      log()->info("shell: window {} is whole again on a composited screen", config_.label);
    }
    return;
  }
  report_drawn_area(true);
  gtk_widget_realize(window_);
  // The page's pixels are the web view's; the window is at least as big as what the page saw.
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  int dx = 0, dy = 0;
  if (gtk_widget_get_realized(GTK_WIDGET(webview_)))
    gtk_widget_translate_coordinates(GTK_WIDGET(webview_), window_, 0, 0, &dx, &dy);
  width = std::max(width, gtk_widget_get_allocated_width(GTK_WIDGET(webview_)) + dx);
  height = std::max(height, gtk_widget_get_allocated_height(GTK_WIDGET(webview_)) + dy);
  std::vector<ShapeRect> rects = shape_rectangles(drawn_, width - dx, height - dy);
  for (ShapeRect& r : rects) {
    r.x += dx;
    r.y += dy;
  }
  if (!cut_x_window(window_, rects)) return;
  if (!shaped_) log()->info("shell: window {} is cut to what its page draws", config_.label);
  shaped_ = true;
}

void GtkShellWindow::apply_click_through() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return;
  if (click_through_) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

namespace {
// Whether X server time `a` comes before `b`, as window managers compare them (the clock wraps).
bool server_time_before(guint32 a, guint32 b) { return static_cast<gint32>(a - b) < 0; }

// The X server time a startup id carries after "_TIME", read as GTK reads it; 0 for none.
guint32 token_time(const std::string& token) {
  const auto at = token.rfind("_TIME");
  if (at == std::string::npos) return 0;
  const char* digits = token.c_str() + at + 5;
  char* end = nullptr;
  errno = 0;
  const guint64 time = g_ascii_strtoull(digits, &end, 0);
  return errno == 0 && end != digits ? static_cast<guint32>(time) : 0;
}
}  // namespace

// GNOME's window manager lets an X11 window come forward with the keyboard only for a request
// whose time is not older than the user's last key or click anywhere, and Quill's windows hear
// no key pressed in a Wayland window: GTK's own time for a request, the user's last key or click
// in Quill, is older than the key that ran `quill --shortcut` there, so the window mapped behind
// the one in front and its request for the keyboard was refused ("'Quill' is ready"). A launch
// is the user's doing of the moment it came: the window says that moment is its last user time,
// and carries the desktop's token as its startup id, by which the desktop knows the launch (its
// own time for it, its startup notice to end).
std::optional<GtkShellWindow::LaunchLeave> GtkShellWindow::ready_for_launch(bool take) {
  if (!window_ || !config_.focusable || !gtk_window_get_accept_focus(GTK_WINDOW(window_)))
    return std::nullopt;
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) return std::nullopt;
  auto leave = activations(*app_);
  const auto now = std::chrono::steady_clock::now();
  auto launch = take ? leave->take(now) : leave->peek(now);
  if (!launch) return std::nullopt;
  gtk_widget_realize(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  // The X server's clock now, less the time since the launch came: the launch's moment as the
  // window manager counts it. Never older than the time GTK itself would give.
  gdk_window_set_events(
      gdk, static_cast<GdkEventMask>(gdk_window_get_events(gdk) | GDK_PROPERTY_CHANGE_MASK));
  const guint32 server_now = gdk_x11_get_server_time(gdk);
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - launch->at).count();
  guint32 at = ago > 0 && static_cast<guint64>(ago) < server_now
                   ? server_now - static_cast<guint32>(ago)
                   : server_now;
  const guint32 own = gdk_x11_display_get_user_time(gtk_widget_get_display(window_));
  if (own != 0 && server_time_before(at, own)) at = own;
  // GTK takes a startup id's time for the window's user time. One yet to come would be kept as
  // the newest user time, and the window manager would then refuse every focus change older than
  // it: such a token is not used.
  if (const guint32 said = token_time(launch->token); said != 0 && server_time_before(server_now, said)) {
    log()->warn("shell: a launch's startup id carries a time yet to come; it is not used");
    launch->token.clear();
  }
  // GTK puts the startup id on the window as it maps it (and ends the desktop's startup notice
  // then), or at once on a window that shows.
  if (!launch->token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), launch->token.c_str());
  gdk_x11_window_set_user_time(gdk, at);
  log()->debug("shell: window {} comes forward for a launch {} ms ago{}", config_.label, ago,
               launch->token.empty() ? " (no token)" : "");
  return LaunchLeave{launch->token, at};
}

std::expected<void, std::string> GtkShellWindow::show() {
  visible_ = true;
  return on_main([](GtkShellWindow& w) {
    w.restore_place();
    // Mapped with a launch's time, the window takes the focus as it appears.
    (void)w.ready_for_launch(false);
    gtk_widget_show(w.window_);
    w.visible_ = true;
  });
}

std::expected<void, std::string> GtkShellWindow::hide() {
  visible_ = false;
  return on_main([](GtkShellWindow& w) {
    w.remember_place();
    gtk_widget_hide(w.window_);
    w.visible_ = false;
  });
}

std::expected<void, std::string> GtkShellWindow::set_focus() {
  return on_main([](GtkShellWindow& w) {
    w.restore_place();
    auto launch = w.ready_for_launch(true);
    if (!launch) {
      gtk_window_present(GTK_WINDOW(w.window_));
    } else {
      gtk_window_present_with_time(GTK_WINDOW(w.window_), launch->time);
    }
    // Presenting shows a hidden window.
    w.visible_ = gtk_widget_get_visible(w.window_);
  });
}

std::expected<void, std::string> GtkShellWindow::set_position(int x, int y) {
  return on_main([x, y](GtkShellWindow& w) {
    w.hidden_at_.reset();  // a hidden window shows where it was asked to be
    gtk_window_move(GTK_WINDOW(w.window_), x, y);
    w.wanted_position_ = {x, y};
    w.confirm_geometry();
  });
}

std::expected<void, std::string> GtkShellWindow::set_size(int width, int height) {
  if (width <= 0 || height <= 0) return std::unexpected("a window size must be positive");
  return on_main([width, height](GtkShellWindow& w) {
    // A fixed window's size is its request (see build()).
    if (!w.config_.resizable) gtk_widget_set_size_request(w.window_, width, height);
    gtk_window_resize(GTK_WINDOW(w.window_), width, height);
    w.wanted_size_ = {width, height};
    w.confirm_geometry();
  });
}

// GTK sends a resize or a move once. When a change of the size hints crosses it (a new minimum
// size just before, as the Notepad strip's end does), the window manager can answer the hints
// after the resize and leave the window at the old size with the new minimum, and then keep a
// move on the screen for that size; GTK takes those answers as final and holds its requests as
// sent. So for two seconds after set_size or set_position the window is checked every 250 ms and
// the X window is asked again for the size and position that differ. The size and position
// reached, a maximized or hidden window, or its end stop the checks.
void GtkShellWindow::confirm_geometry() {
  checks_left_ = 8;
  if (check_source_ != 0) return;
  auto* weak = new std::weak_ptr<GtkShellWindow>(weak_from_this());
  check_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 250,
      [](gpointer data) -> gboolean {
        auto w = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock();
        if (!w) return G_SOURCE_REMOVE;
        w->check_geometry();
        return w->check_source_ != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); });
}

void GtkShellWindow::check_geometry() {
  auto stop = [this] {
    check_source_ = 0;
    wanted_size_.reset();
    wanted_position_.reset();
  };
  GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!gdk || !gtk_widget_get_visible(window_) || gtk_window_is_maximized(GTK_WINDOW(window_)))
    return stop();
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  if (wanted_size_ && *wanted_size_ == std::pair{width, height}) wanted_size_.reset();
  if (wanted_position_ && *wanted_position_ == std::pair{x, y}) wanted_position_.reset();
  // Only where the X window is the window's size (no frame drawn by GTK around it).
  const bool plain = gdk_window_get_width(gdk) == width && gdk_window_get_height(gdk) == height;
  if ((!wanted_size_ && !wanted_position_) || !plain || --checks_left_ < 0) return stop();
  if (wanted_size_ && wanted_position_) {
    gdk_window_move_resize(gdk, wanted_position_->first, wanted_position_->second,
                           wanted_size_->first, wanted_size_->second);
  } else if (wanted_size_) {
    gdk_window_resize(gdk, wanted_size_->first, wanted_size_->second);
  } else {
    gdk_window_move(gdk, wanted_position_->first, wanted_position_->second);
  }
}

std::expected<void, std::string> GtkShellWindow::set_always_on_top(bool on) {
  return on_main([on](GtkShellWindow& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window_), on); });
}

std::expected<void, std::string> GtkShellWindow::set_skip_taskbar(bool skip) {
  return on_main([skip](GtkShellWindow& w) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window_), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window_), skip);
  });
}

std::expected<void, std::string> GtkShellWindow::set_focusable(bool focusable) {
  return on_main([focusable](GtkShellWindow& w) {
    gtk_window_set_accept_focus(GTK_WINDOW(w.window_), focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window_), focusable);
  });
}

std::expected<void, std::string> GtkShellWindow::set_click_through(bool on) {
  return on_main([on](GtkShellWindow& w) {
    w.click_through_ = on;
    gtk_widget_realize(w.window_);
    w.apply_click_through();
  });
}

void GtkShellWindow::emit(std::string_view event, const Json& payload) {
  evaluate(event_script(event, payload));
}

void GtkShellWindow::evaluate(std::string script) {
  (void)on_main([script = std::move(script)](GtkShellWindow& w) { w.run_script(script, ""); });
}

void GtkShellWindow::run_script(const std::string& script, const std::string& world) {
  if (page_channel()) {
    WebKitUserMessage* message =
        webkit_user_message_new("eval", g_variant_new("(ss)", world.c_str(), script.c_str()));
    webkit_web_view_send_message_to_page(webview_, message, nullptr, nullptr, nullptr);
    return;
  }
  webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()),
                                      world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
                                      nullptr, nullptr);
}

std::expected<void, std::string> GtkShellWindow::show_without_focus() {
  visible_ = true;
  return on_main([](GtkShellWindow& w) {
    // Mapped without being asked for the focus, and raised above the others.
    const bool focus_on_map = gtk_window_get_focus_on_map(GTK_WINDOW(w.window_));
    w.restore_place();
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window_), FALSE);
    gtk_widget_show(w.window_);
    if (GdkWindow* gdk = gtk_widget_get_window(w.window_)) gdk_window_raise(gdk);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window_), focus_on_map);
    w.visible_ = true;
  });
}

std::expected<void, std::string> GtkShellWindow::set_min_size(int width, int height) {
  if (width < 0 || height < 0) return std::unexpected("a window size can't be negative");
  return on_main([width, height](GtkShellWindow& w) {
    GdkGeometry geometry{};
    geometry.min_width = width;
    geometry.min_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  });
}

std::expected<void, std::string> GtkShellWindow::toggle_maximize() {
  return on_main([](GtkShellWindow& w) {
    if (gtk_window_is_maximized(GTK_WINDOW(w.window_))) {
      gtk_window_unmaximize(GTK_WINDOW(w.window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(w.window_));
    }
  });
}

WindowInfo GtkShellWindow::info() const {
  auto self = const_cast<GtkShellWindow*>(this)->shared_from_this();
  auto read = [self]() -> WindowInfo {
    WindowInfo i;
    i.title = self->config_.title;
    i.visible = self->visible_;
    i.decorated = self->config_.decorations;
    i.maximizable = self->config_.maximizable;
    i.minimizable = self->config_.minimizable;
    i.closable = self->config_.closable;
    if (!self->window_) return i;
    GtkWindow* win = GTK_WINDOW(self->window_);
    const int scale = gtk_widget_get_scale_factor(self->window_);
    i.scale_factor = scale;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &width, &height);
    i.outer_position = {x * scale, y * scale};
    i.inner_size = {width * scale, height * scale};
    i.outer_size = i.inner_size;
    i.inner_position = i.outer_position;
    if (GdkWindow* gdk = gtk_widget_get_window(self->window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      i.outer_position = {frame.x * scale, frame.y * scale};
      // A window not on screen yet can still have the X size it was made with, and one just
      // mapped can have a frame the window manager hasn't sized yet (1 × 1 under openbox): until
      // its frame holds it, its size is the one GTK shows it at. The voice bar was placed for a
      // 1 × 1 window, off the bottom of the screen.
      if (gdk_window_is_viewable(gdk) && frame.width >= width && frame.height >= height)
        i.outer_size = {frame.width * scale, frame.height * scale};
      int ox = 0, oy = 0;
      gdk_window_get_origin(gdk, &ox, &oy);
      i.inner_position = {ox * scale, oy * scale};
      const GdkWindowState state = gdk_window_get_state(gdk);
      i.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
      i.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
      i.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
    }
    if (const char* t = gtk_window_get_title(win)) i.title = t;
    i.focused = gtk_window_is_active(win);
    i.maximized = gtk_window_is_maximized(win);
    i.resizable = gtk_window_get_resizable(win);
    i.decorated = gtk_window_get_decorated(win);
    return i;
  };
  auto result = on_main_wait<WindowInfo>(*app_, app_->on_main_thread(), read);
  return result.value_or(WindowInfo{});
}

std::expected<void, std::string> GtkShellWindow::toggle_devtools() {
  if (!devtools_allowed()) return std::unexpected(std::string(DEVTOOLS_UNAVAILABLE));
  return on_main([](GtkShellWindow& w) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview_);
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
  });
}

std::expected<void, std::string> GtkShellWindow::set_menu(std::shared_ptr<MenuNode> menu) {
  return on_main([menu = std::move(menu)](GtkShellWindow& w) {
    w.menu_ = menu;
    w.redraw_menu();
  });
}

void GtkShellWindow::redraw_menu() {
  if (!box_) return;
  if (menu_bar_) {
    gtk_widget_destroy(menu_bar_);
    menu_bar_ = nullptr;
  }
  if (!menu_) return;
  menu_bar_ = build_gtk_menu(app_->menus().snapshot(menu_), app_->menus(), true);
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
}

std::expected<void, std::string> GtkShellWindow::popup_menu(std::shared_ptr<MenuNode> menu,
                                                            std::optional<Point> at) {
  if (!menu) return std::unexpected("no menu to show");
  return on_main([menu = std::move(menu), at](GtkShellWindow& w) {
    GtkWidget* popup = build_gtk_menu(w.app_->menus().snapshot(menu), w.app_->menus(), false);
    gtk_menu_attach_to_widget(GTK_MENU(popup), w.window_, nullptr);
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    if (at && gdk) {
      GdkRectangle rect{at->x, at->y, 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// GtkShellApp

std::vector<Monitor> GtkShellApp::monitors() {
  auto read = []() -> std::vector<Monitor> {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      const int scale = gdk_monitor_get_scale_factor(m);
      GdkRectangle geometry{}, work{};
      gdk_monitor_get_geometry(m, &geometry);
      gdk_monitor_get_workarea(m, &work);
      const char* model = gdk_monitor_get_model(m);
      Monitor out_m{model ? model : fmt::format("monitor-{}", i),
                    {geometry.x * scale, geometry.y * scale},
                    {geometry.width * scale, geometry.height * scale},
                    {work.x * scale, work.y * scale},
                    {work.width * scale, work.height * scale},
                    static_cast<double>(scale)};
      if (m == primary) {
        out.insert(out.begin(), out_m);
      } else {
        out.push_back(out_m);
      }
    }
    return out;
  };
  auto all = on_main_wait<std::vector<Monitor>>(*this, on_main_thread(), read);
  if (!all || all->empty())
    return {Monitor{"unknown", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0}};
  return *all;
}

Point GtkShellApp::cursor_position() {
  auto read = []() -> Point {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return {};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return {x, y};
  };
  return on_main_wait<Point>(*this, on_main_thread(), read).value_or(Point{});
}

std::unique_ptr<App::PointerWatch> GtkShellApp::watch_pointer(std::function<void(Point)> moved) {
  // One connection of its own for the whole process, opened on first use.
  static const std::shared_ptr<X11PointerMotion> motion = X11PointerMotion::open();
  return motion ? motion->watch(std::move(moved)) : nullptr;
}

void GtkShellApp::set_theme(std::optional<std::string> theme) {
  {
    std::lock_guard lock(theme_mutex_);
    theme_ = theme;
  }
  const bool dark = theme && *theme == "dark";
  run_on_main_thread([this, dark] {
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    // A window's colour under its page follows the theme the page now has.
    const bool dark_now = this->theme() == "dark";
    for (const auto& label : window_labels())
      if (auto w = gtk_window(label)) w->apply_background(dark_now);
  });
  emit("theme-changed", Json(this->theme()));
}

std::string GtkShellApp::theme() {
  {
    std::lock_guard lock(theme_mutex_);
    if (theme_) return *theme_;
  }
  auto read = []() -> std::string {
    gboolean dark = FALSE;
    gchar* name = nullptr;
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                   nullptr);
    const bool dark_name = name && std::string_view(name).find("dark") != std::string_view::npos;
    g_free(name);
    return dark || dark_name ? "dark" : "light";
  };
  return on_main_wait<std::string>(*this, on_main_thread(), read).value_or("light");
}

std::expected<std::shared_ptr<Window>, std::string> GtkShellApp::create_window(
    const WindowConfig& config) {
  if (!on_main_thread()) {
    auto [tx, rx] = util::make_oneshot<std::expected<std::shared_ptr<Window>, std::string>>();
    auto slot = std::make_shared<decltype(tx)>(std::move(tx));
    if (!run_on_main_thread([this, config, slot] { slot->send(create_window(config)); }))
      return std::unexpected("the event loop is gone");
    auto result = rx.wait();
    if (!result) return std::unexpected("the event loop ended before the window was made");
    return std::move(*result);
  }
  if (config.label.empty()) return std::unexpected("a window needs a label");
  auto window = std::make_shared<GtkShellWindow>(this, config);
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(config.label))
      return std::unexpected("a window labelled " + config.label + " already exists");
    windows_.emplace(config.label, window);
  }
  window->build();
  return window;
}

bool GtkShellApp::run_on_main_thread(std::function<void()> fn) {
  if (!alive_) return false;
  post(std::move(fn));
  return true;
}

void GtkShellApp::exit(int code) {
  post([this, code] { exit_on_main(code); });
}

void GtkShellApp::exit_on_main(int code, bool by_signal) {
  if (exiting_) return;
  RunEvent request(RunEventKind::exit_requested, code, by_signal);
  deliver(request);
  if (request.exit_prevented()) return;
  exiting_ = true;
  exit_code_ = code;
  RunEvent exit_event(RunEventKind::exit, code, by_signal);
  deliver(exit_event);
  if (looping_) gtk_main_quit();
}

bool GtkShellApp::destroy_window(std::string_view label) {
  auto window = take_window(mutex_, windows_, label);
  if (!window) return false;
  core_.forget_window(label);
  // Later even on the main thread: the caller may be inside one of the window's own handlers.
  run_on_main_thread([window] {
    if (window->widget()) gtk_widget_destroy(window->widget());
  });
  return true;
}

// Whether `window` is the live window of its label: one being destroyed no longer is.
bool GtkShellApp::current(const GtkShellWindow& window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window.label());
  return it != windows_.end() && it->second.get() == &window;
}

void GtkShellApp::page_message(GtkShellWindow& window, std::string_view text) {
  // The page of a window on its way out speaks for no window any more.
  if (!current(window)) return;
  auto message = parse_page_message(text);
  if (!message) {
    log()->warn("shell: unreadable message from window {}: {}", window.label(), message.error());
    return;
  }
  // Who is calling is decided here, from the web view the message arrived on.
  const char* uri = window.webview() ? webkit_web_view_get_uri(window.webview()) : nullptr;
  const bool local = uri && (page_is_local(uri) || dev_page(uri));
  std::weak_ptr<GtkShellWindow> weak = window.shared_from_this();
  const std::uint64_t id = message->id;
  CommandCall call;
  call.name = std::move(message->cmd);
  call.args = std::move(message->args);
  call.repeated_key = std::move(message->repeated_key);
  call.window = window.label();
  call.webview = window.label();
  call.reply = Reply([weak, id, page = std::move(message->page)](bool ok, Json value) {
    if (auto w = weak.lock()) w->evaluate(reply_script(id, ok, value, page));
  });
  core_.call(std::move(call), local);
}

void GtkShellApp::window_close_requested(GtkShellWindow& window, bool& keep) {
  WindowEvent event(WindowEventKind::close_requested);
  if (window_event_)
    util::catch_and_log("shell: the window-event handler failed",
                        [&] { window_event_(window, event); });
  keep = event.close_prevented();
}

void GtkShellApp::window_destroyed(GtkShellWindow& window) {
  std::shared_ptr<GtkShellWindow> keep_alive;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window.label());
    if (it != windows_.end() && it->second.get() == &window) {
      keep_alive = it->second;
      windows_.erase(it);
    }
  }
  // A window taken out by destroy_window was forgotten then; its label may be a new window's.
  if (keep_alive) core_.forget_window(window.label());
  window.destroyed();
  WindowEvent event(WindowEventKind::destroyed);
  if (window_event_)
    util::catch_and_log("shell: the window-event handler failed",
                        [&] { window_event_(window, event); });
}

std::expected<int, std::string> GtkShellApp::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  main_thread_ = std::this_thread::get_id();
  // Taken before anything is shown, so a termination during start-up still ends through the
  // exit work (the loop delivers it once it runs), and kept for the rest of the process: a loop
  // that doesn't get to the exit in time, or exit work that takes too long, doesn't keep it.
  end_on_termination_signals([](int) {
    post([] {
      if (GtkShellApp* app = g_current_app.load()) app->exit_on_main(0, true);
    });
  });
  for (const auto& config : context_.windows)
    if (auto w = create_window(config); !w) return std::unexpected(w.error());
  if (setup_) {
    std::expected<void, std::string> r;
    bool ran = util::catch_and_log("shell: the setup step failed", [&] { r = setup_(*this); });
    if (!ran) return std::unexpected("the setup step failed");
    if (!r) return std::unexpected(r.error());
  }
  RunEvent ready(RunEventKind::ready);
  deliver(ready);
  if (!exiting_) {
    looping_ = true;
    gtk_main();
    looping_ = false;
  }
  alive_ = false;
  // Close the windows while GTK is still there.
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    windows = windows_;
  }
  for (auto& [label, w] : windows)
    if (w->widget()) gtk_widget_destroy(w->widget());
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  GtkShellApp* self = this;
  g_current_app.compare_exchange_strong(self, nullptr);
  return exit_code_;
}

}  // namespace

bool page_is_local(std::string_view uri) {
  return uri == APP_ORIGIN || (uri.starts_with(APP_ORIGIN) && uri.size() > APP_ORIGIN.size() &&
                               uri[APP_ORIGIN.size()] == '/');
}

bool gtk_display_available() { return ensure_gtk(); }

GtkBuilder::GtkBuilder() {
  // GLib adds a type's interfaces under the lock that every class set-up holds, from inside the
  // type's run-once. A thread that registers such a type while this one sets up a class that
  // names it waits for the lock while this thread waits for the run-once, for good (a start
  // stopped so: GTK's window accessibility class naming GdkPixbuf while the context thread decoded
  // the window icon). The types the start-up's threads register while GTK starts here (the icon's
  // decoding, the tray host watch's session bus connection) are registered first, here.
  for (const GType type :
       {G_TYPE_MEMORY_INPUT_STREAM, GDK_TYPE_PIXBUF, GDK_TYPE_PIXBUF_LOADER,
        GDK_TYPE_PIXBUF_ANIMATION, G_TYPE_TASK, G_TYPE_CANCELLABLE, G_TYPE_DBUS_CONNECTION,
        G_TYPE_DBUS_PROXY, G_TYPE_SOCKET, G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET_CONNECTION})
    g_type_ensure(type);
}

bool GtkBuilder::prepare(std::string_view identifier) {
  if (!ensure_gtk()) return false;
  web_context(identifier);
  return true;
}

std::expected<std::unique_ptr<Application>, std::string> GtkBuilder::build(Context context) {
  if (!prepare(context.identifier)) return std::unexpected("no display to open windows on");
  // The WM_CLASS class of every window: how the desktop and the native layer know Quill's own.
  if (!context.identifier.empty()) gdk_set_program_class(context.identifier.c_str());
  auto app = std::make_unique<GtkShellApp>(std::move(context), components_, setup_, invoke_,
                                           window_event_);
  GtkShellApp* expected = nullptr;
  if (!g_current_app.compare_exchange_strong(expected, app.get()))
    return std::unexpected("another application is already built in this process");
  if (auto r = app->init_components(); !r) {
    g_current_app = nullptr;
    return std::unexpected(r.error());
  }
  return std::unique_ptr<Application>(std::move(app));
}

bool evaluate_script(App& app, std::string_view label, std::string_view script) {
  auto* gtk_app = dynamic_cast<GtkShellApp*>(&app);
  if (!gtk_app) return false;
  auto window = gtk_app->gtk_window(label);
  if (!window) return false;
  window->evaluate(std::string(script));
  return true;
}

}  // namespace quill::shell

namespace quill::shell {

bool request_close(App& app, std::string_view label) {
  auto* gtk_app = dynamic_cast<GtkShellApp*>(&app);
  if (!gtk_app) return false;
  auto window = gtk_app->gtk_window(label);
  if (!window) return false;
  return gtk_app->run_on_main_thread([window] {
    if (window->widget()) gtk_window_close(GTK_WINDOW(window->widget()));
  });
}

}  // namespace quill::shell

namespace quill::shell {

void* native_window(Window& window) {
  auto* gtk = dynamic_cast<GtkShellWindow*>(&window);
  return gtk ? static_cast<void*>(gtk->widget()) : nullptr;
}

}  // namespace quill::shell
