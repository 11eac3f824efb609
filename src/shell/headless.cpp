/*
 * Runs the shell's windows and application loop in memory, with no native window behind them. A
 * HeadlessWindow is state behind its own mutex, and HeadlessApp holds windows by label and passes
 * commands and events through core_. What reaches a window lands in record(), from where
 * received() and the on_delivered hook read it. Closures and exit requests from other threads wait
 * under mutex_ until pump() handles them on its caller's thread; run() is start() plus pump() in a
 * loop. HeadlessBuilder initialises the components before it hands out the app, so that comes
 * ahead of start(). Handlers and hooks are called with mutex_ released, because they may call back
 * into the app.
 */
#include "shell/headless.h"

#include <map>

#include "util/channel.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::shell {

// ---------------------------------------------------------------------------------------------
// HeadlessWindow

HeadlessWindow::HeadlessWindow(WindowConfig config,
                               std::function<void(const std::string&, const Json&)> sink)
    : config_(std::move(config)), sink_(std::move(sink)) {
  // A window starts focused only if it is visible, asks for the focus and can take it. With focus
  // true but visible false it starts unfocused. The other methods keep the same rule: focused_ is
  // never true for a hidden or unfocusable window.
  focused_ = config_.visible && config_.focus && config_.focusable;
}

// Leaves focused_ alone. A window that was hidden and shown again stays unfocused until
// set_focus() is called.
std::expected<void, std::string> HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  config_.visible = true;
  return {};
}
std::expected<void, std::string> HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  config_.visible = false;
  focused_ = false;
  return {};
}
std::expected<void, std::string> HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  // Counted before the check, so focus_count() includes refused attempts too.
  ++focus_count_;
  if (!config_.focusable) return std::unexpected("the window can't take the focus");
  // On a hidden window the call succeeds, but the window does not become focused.
  focused_ = config_.visible;
  return {};
}
std::expected<void, std::string> HeadlessWindow::set_position(int x, int y) {
  std::lock_guard lock(mutex_);
  config_.position = {x, y};
  return {};
}
std::expected<void, std::string> HeadlessWindow::set_size(int width, int height) {
  std::lock_guard lock(mutex_);
  // Either side below its minimum refuses the whole change, and the old size stays. With a 400x300
  // minimum, 400x300 is accepted and 399x600 is not.
  if (width < config_.min_width || height < config_.min_height)
    return std::unexpected("smaller than the window's minimum size");
  config_.width = width;
  config_.height = height;
  return {};
}
std::expected<void, std::string> HeadlessWindow::set_always_on_top(bool on) {
  std::lock_guard lock(mutex_);
  config_.always_on_top = on;
  return {};
}
std::expected<void, std::string> HeadlessWindow::set_focusable(bool focusable) {
  std::lock_guard lock(mutex_);
  config_.focusable = focusable;
  // Dropping the focus here keeps focused_ from being true on a window that can't take it.
  if (!focusable) focused_ = false;
  return {};
}
std::expected<void, std::string> HeadlessWindow::set_click_through(bool on) {
  std::lock_guard lock(mutex_);
  config_.click_through = on;
  return {};
}
bool HeadlessWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return config_.visible;
}
bool HeadlessWindow::is_minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}
void HeadlessWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  minimized_ = minimized;
}
// Takes no lock: the sink runs code outside the window, which may well read this window's state,
// and mutex_ is not recursive.
void HeadlessWindow::emit(std::string_view event, const Json& payload) {
  sink_(std::string(event), payload);
}
std::expected<void, std::string> HeadlessWindow::show_without_focus() {
  std::lock_guard lock(mutex_);
  config_.visible = true;
  return {};
}
// Only later set_size() calls are held to the new minimum; the current size is not adjusted. Zero
// is allowed and sets no lower bound for sizes of zero and up.
std::expected<void, std::string> HeadlessWindow::set_min_size(int width, int height) {
  if (width < 0 || height < 0) return std::unexpected("a window size can't be negative");
  std::lock_guard lock(mutex_);
  config_.min_width = width;
  config_.min_height = height;
  return {};
}
std::expected<void, std::string> HeadlessWindow::toggle_maximize() {
  std::lock_guard lock(mutex_);
  maximized_ = !maximized_;
  return {};
}
std::expected<void, std::string> HeadlessWindow::set_content_protected(bool on) {
  std::lock_guard lock(mutex_);
  // While protection is not allowed, turning it off is refused as well, and protected_ keeps its
  // value. allow_content_protection() changes this answer only, not protected_ itself.
  if (!protection_allowed_) return std::unexpected(std::string(CONTENT_PROTECTION_UNAVAILABLE));
  protected_ = on;
  return {};
}
std::expected<void, std::string> HeadlessWindow::set_skip_taskbar(bool skip) {
  std::lock_guard lock(mutex_);
  config_.skip_taskbar = skip;
  return {};
}
// Fills the whole struct under one lock, so its fields all belong to the same moment.
WindowInfo HeadlessWindow::info() const {
  std::lock_guard lock(mutex_);
  WindowInfo i;
  i.title = config_.title;
  // A window without a configured position reports 0,0. Inner and outer values are equal, even for
  // a decorated window, since no frame is modelled.
  const Point at =
      config_.position ? Point{config_.position->first, config_.position->second} : Point{0, 0};
  i.outer_position = at;
  i.inner_position = at;
  i.outer_size = {config_.width, config_.height};
  i.inner_size = {config_.width, config_.height};
  i.visible = config_.visible;
  i.focused = focused_;
  i.maximized = maximized_;
  i.minimized = minimized_;
  i.decorated = config_.decorations;
  i.resizable = config_.resizable;
  i.maximizable = config_.maximizable;
  i.minimizable = config_.minimizable;
  i.closable = config_.closable;
  i.always_on_top = config_.always_on_top;
  return i;
}
// Checks only whether devtools are allowed; on success nothing is opened or remembered.
std::expected<void, std::string> HeadlessWindow::toggle_devtools() {
  if (!devtools_allowed()) return std::unexpected(std::string(DEVTOOLS_UNAVAILABLE));
  return {};
}
std::expected<void, std::string> HeadlessWindow::set_menu(std::shared_ptr<MenuNode> menu) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  return {};
}
// The point is ignored. The menu is kept so that popped_up() can return the latest one.
std::expected<void, std::string> HeadlessWindow::popup_menu(std::shared_ptr<MenuNode> menu,
                                                            std::optional<Point>) {
  std::lock_guard lock(mutex_);
  popped_up_ = std::move(menu);
  return {};
}
bool HeadlessWindow::content_protected() const {
  std::lock_guard lock(mutex_);
  return protected_;
}
std::shared_ptr<MenuNode> HeadlessWindow::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
std::shared_ptr<MenuNode> HeadlessWindow::popped_up() const {
  std::lock_guard lock(mutex_);
  return popped_up_;
}
void HeadlessWindow::allow_content_protection(bool allow) {
  std::lock_guard lock(mutex_);
  protection_allowed_ = allow;
}
WindowConfig HeadlessWindow::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}
bool HeadlessWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
int HeadlessWindow::focus_count() const {
  std::lock_guard lock(mutex_);
  return focus_count_;
}

// ---------------------------------------------------------------------------------------------
// HeadlessApp

HeadlessApp::HeadlessApp(Context context, std::vector<std::shared_ptr<Component>> components,
                         SetupHook setup, InvokeHandler invoke, WindowEventHandler window_event)
    : context_(std::move(context)),
      components_(std::move(components)),
      setup_(std::move(setup)),
      window_event_(std::move(window_event)),
      core_(context_.access, std::move(invoke),
            [this](const std::string& label, const std::string& event, const Json& payload) {
              // Deliveries from the core are recorded as they come; the window_listens() check in
              // create_window() applies only to events sent through a window's own emit().
              record({label, event, payload});
            }),
      plugins_(*this) {
  // Both callbacks, like the one given to core_ above, capture this, so the app must stay at the
  // same address for as long as core_ can call them.
  core_.set_plugins([this](CommandCall& call) { return plugins_.handle(call); });
  core_.on_forget([this](const std::string& label) { plugins_.forget(label); });
  // Gives monitors() an entry from the start. As set_monitors() ignores an empty list, callers can
  // count on at least one monitor.
  monitors_.push_back(Monitor{"fake-0", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0});
}

// Runs before any member is destroyed, so the core is stopped while the state its callbacks reach
// through this still exists.
HeadlessApp::~HeadlessApp() { core_.stop(); }

// Returns null for an unknown label. The shared pointer keeps the window object usable after it
// has been closed and removed from windows_.
std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Returns copies, so a caller can open or close windows while going through the list.
std::vector<std::string> HeadlessApp::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessApp::create_window(
    const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (config.label.empty()) return std::unexpected("a window needs a label");
  if (windows_.contains(config.label))
    return std::unexpected("a window labelled " + config.label + " already exists");
  // The sink can outlive the caller's config, so it captures its own copy of the label.
  auto label = config.label;
  auto window = std::make_shared<HeadlessWindow>(
      config, [this, label](const std::string& event, const Json& payload) {
        // An event the window doesn't listen for is dropped here and never shows up in received().
        if (!core_.window_listens(label, event)) return;
        record({label, event, payload});
      });
  windows_.emplace(label, window);
  return window;
}

void HeadlessApp::emit(std::string_view event, const Json& payload) { core_.emit(event, payload); }

bool HeadlessApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  return core_.emit_to(label, event, payload);
}

ListenerId HeadlessApp::listen(std::string event, EventHandler handler) {
  return core_.listen(std::move(event), std::move(handler));
}

ListenerId HeadlessApp::listen_sourced(std::string event, SourcedHandler handler) {
  return core_.listen_sourced(std::move(event), std::move(handler));
}

void HeadlessApp::unlisten(ListenerId id) { core_.unlisten(id); }

std::vector<Monitor> HeadlessApp::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

Point HeadlessApp::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

void HeadlessApp::set_theme(std::optional<std::string> theme) {
  {
    std::lock_guard lock(mutex_);
    // The lock ends before the emit below, because delivery can come back through record(), which
    // takes mutex_ again.
    theme_ = theme;
  }
  // Clearing the theme announces "light", the same fallback that theme() returns.
  emit("theme-changed", Json(theme.value_or("light")));
}

std::string HeadlessApp::theme() {
  std::lock_guard lock(mutex_);
  return theme_.value_or("light");
}

void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  if (!monitors.empty()) monitors_ = std::move(monitors);
}

// Kept apart from the app under its own mutex and shared with each watch handle, so a handle can
// unregister even after the app is gone.
struct HeadlessApp::PointerWatchers {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void(Point)>> fns;
};

namespace {
// Ties a registration to the handle's lifetime: destroying the handle removes the callback.
class HeadlessPointerWatch : public App::PointerWatch {
 public:
  explicit HeadlessPointerWatch(std::function<void()> drop) : drop_(std::move(drop)) {}
  ~HeadlessPointerWatch() override { drop_(); }

 private:
  std::function<void()> drop_;
};
}  // namespace

std::unique_ptr<App::PointerWatch> HeadlessApp::watch_pointer(std::function<void(Point)> moved) {
  std::shared_ptr<PointerWatchers> w;
  {
    std::lock_guard lock(mutex_);
    if (!pointer_watchers_) pointer_watchers_ = std::make_shared<PointerWatchers>();
    w = pointer_watchers_;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(w->mutex);
    // Ids run 1, 2, 3 and are not reused, so dropping an old handle can't remove a newer watch.
    id = ++w->next;
    w->fns.emplace(id, std::move(moved));
  }
  return std::make_unique<HeadlessPointerWatch>([w, id] {
    std::lock_guard lock(w->mutex);
    w->fns.erase(id);
  });
}

std::size_t HeadlessApp::pointer_watch_count() {
  std::shared_ptr<PointerWatchers> w;
  {
    std::lock_guard lock(mutex_);
    w = pointer_watchers_;
  }
  // The watcher table is created by the first watch_pointer() call, so before that the count is
  // zero.
  if (!w) return 0;
  std::lock_guard lock(w->mutex);
  return w->fns.size();
}

// Stores the position first, so a callback that asks cursor_position() gets the new point. mutex_
// is released by then, but the watcher mutex is held during the calls: a callback must not add or
// drop a watch, and a handle dropped on another thread waits until the calls are over.
void HeadlessApp::set_cursor(Point p) {
  std::shared_ptr<PointerWatchers> w;
  {
    std::lock_guard lock(mutex_);
    cursor_ = p;
    w = pointer_watchers_;
  }
  if (!w) return;
  std::lock_guard lock(w->mutex);
  for (auto& [id, fn] : w->fns) fn(p);
}

// Goes through the command path as the given window instead of calling core_.emit(), so a refusal
// comes back as an error. The answer's value is discarded.
std::expected<void, std::string> HeadlessApp::emit_as(std::string_view label,
                                                      std::string_view event, const Json& payload) {
  auto r = invoke(label, CMD_EMIT, Json{{"event", std::string(event)}, {"payload", payload}});
  if (!r) return std::unexpected(r.error());
  return {};
}

bool HeadlessApp::run_on_main_thread(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Closures are refused only once the exit is final. While an exit is merely pending they are
    // still accepted, and pump() runs them first.
    if (exit_code_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

// Only notes the request; pump() carries it out. Calling exit(1) and then exit(2) before the next
// pump leads to one request, with code 2.
void HeadlessApp::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_pending_ = true;
    pending_code_ = code;
  }
  cv_.notify_all();
}

// Runs the handler on the calling thread. An exception is logged and goes no further, and the
// event is passed by reference so that the caller can see whether the handler prevented an exit.
void HeadlessApp::deliver_run_event(RunEvent& event) {
  if (run_handler_)
    util::catch_and_log("shell: the run-event handler failed", [&] { run_handler_(*this, event); });
}

// Initialises components in list order and stops at the first failure, putting the component's
// name before the error, as in "name: reason". A component without settings gets an empty object.
std::expected<void, std::string> HeadlessApp::init_components() {
  for (const auto& c : components_) {
    const Json settings = context_.components.contains(std::string(c->name()))
                              ? context_.components[std::string(c->name())]
                              : Json::object();
    if (auto r = c->init(*this, settings); !r)
      return std::unexpected(std::string(c->name()) + ": " + r.error());
  }
  return {};
}

// The order matters: the handler is stored first so it can receive ready, the configured windows
// exist before the setup hook looks for them, and ready goes out only when both steps succeeded.
std::expected<void, std::string> HeadlessApp::start(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  for (const auto& config : context_.windows)
    if (auto w = create_window(config); !w) return std::unexpected(w.error());
  if (setup_)
    if (auto r = setup_(*this); !r) return std::unexpected(r.error());
  RunEvent ready(RunEventKind::ready);
  deliver_run_event(ready);
  return {};
}

// Handles waiting work without blocking and returns how many closures ran, including those that
// threw. Closures that a closure queues are run in the same call.
std::size_t HeadlessApp::pump() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    bool exiting = false;
    int code = 0;
    {
      std::lock_guard lock(mutex_);
      // The queue comes before a pending exit, so work posted ahead of exit() is done before the
      // handler hears of it.
      if (!queue_.empty()) {
        fn = std::move(queue_.front());
        queue_.pop_front();
      } else if (exit_pending_) {
        exiting = true;
        code = pending_code_;
        // Cleared before the handler is asked, so a prevented exit is not raised again, while a
        // new exit() made inside the handler still counts.
        exit_pending_ = false;
      } else {
        return n;
      }
    }
    // Runs with mutex_ released, so the closure can post more work or call the app.
    if (fn) {
      util::catch_and_log("shell: a main-thread closure failed", fn);
      ++n;
      continue;
    }
    if (exiting) {
      RunEvent request(RunEventKind::exit_requested, code);
      deliver_run_event(request);
      // Goes back to the loop, not out of it, so closures queued by the handler still run.
      if (request.exit_prevented()) continue;
      RunEvent exit_event(RunEventKind::exit, code);
      deliver_run_event(exit_event);
      std::lock_guard lock(mutex_);
      // Set after the exit event was delivered, so exited() is still false inside that handler.
      exit_code_ = code;
      return n;
    }
  }
}

std::expected<int, std::string> HeadlessApp::run(RunEventHandler handler) {
  if (auto r = start(std::move(handler)); !r) return std::unexpected(r.error());
  for (;;) {
    pump();
    std::unique_lock lock(mutex_);
    if (exit_code_) return *exit_code_;
    // The predicate is checked under the same lock that posting takes, so work that arrives
    // between pump() and this wait is noticed and not slept through.
    cv_.wait(lock, [&] { return !queue_.empty() || exit_pending_; });
  }
}

std::expected<Json, std::string> HeadlessApp::invoke(std::string_view label,
                                                     std::string_view command, Json args,
                                                     bool local, std::chrono::milliseconds wait) {
  CommandCall call;
  call.name = std::string(command);
  call.args = std::move(args);
  call.window = std::string(label);
  call.webview = std::string(label);
  return dispatch(std::move(call), local, wait);
}

// Like invoke(), but starts from the raw message text, so parsing is exercised too. A text that
// can't be parsed returns its error without reaching the core.
std::expected<Json, std::string> HeadlessApp::invoke_message(std::string_view label,
                                                             std::string_view text, bool local,
                                                             std::chrono::milliseconds wait) {
  auto message = parse_page_message(text);
  if (!message) return std::unexpected(message.error());
  CommandCall call;
  call.name = std::move(message->cmd);
  call.args = std::move(message->args);
  call.repeated_key = std::move(message->repeated_key);
  call.window = std::string(label);
  call.webview = std::string(label);
  return dispatch(std::move(call), local, wait);
}

// Turns the core's reply callback into a blocking call. It doesn't pump the queue itself, so a
// reply that depends on a queued closure needs another thread in pump() or run(), or the wait runs
// out.
std::expected<Json, std::string> HeadlessApp::dispatch(CommandCall call, bool local,
                                                       std::chrono::milliseconds wait) {
  auto [tx, rx] = util::make_oneshot<std::pair<bool, Json>>();
  // Shared ownership lets the callback be copied while all copies answer through one sender, and
  // keeps that sender alive for a reply that comes after the timeout.
  auto slot = std::make_shared<util::OneShotSender<std::pair<bool, Json>>>(std::move(tx));
  call.reply = Reply([slot](bool ok, Json value) { slot->send({ok, std::move(value)}); });
  core_.call(std::move(call), local);
  auto answer = rx.wait_for(wait);
  if (!answer) return std::unexpected("no answer");
  if (answer->first) return std::move(answer->second);
  // A string error is returned as its bare text, since dump() would wrap it in quotes; any other
  // JSON is serialised.
  return std::unexpected(answer->second.is_string() ? answer->second.get<std::string>()
                                                    : answer->second.dump());
}

std::expected<void, std::string> HeadlessApp::listen_as(std::string_view label,
                                                        std::string_view event) {
  auto r = invoke(label, CMD_LISTEN, Json{{"event", std::string(event)}});
  if (!r) return std::unexpected(r.error());
  return {};
}

void HeadlessApp::record(ReceivedEvent event) {
  std::function<void(const ReceivedEvent&)> hook;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(event);
    // The hook is copied under the lock and called after it, so it may call received(), which
    // already contains this event, or replace itself through on_delivered().
    hook = on_delivered_;
  }
  if (hook) hook(event);
}

void HeadlessApp::on_delivered(std::function<void(const ReceivedEvent&)> fn) {
  std::lock_guard lock(mutex_);
  on_delivered_ = std::move(fn);
}

// An empty label returns the events of all windows; otherwise only the matching ones, in order of
// arrival.
std::vector<ReceivedEvent> HeadlessApp::received(std::string_view label) const {
  std::lock_guard lock(mutex_);
  if (label.empty()) return received_;
  std::vector<ReceivedEvent> out;
  for (const auto& e : received_)
    if (e.window == label) out.push_back(e);
  return out;
}

// Asks the window-event handler first and returns false only if it prevents the close. An unknown
// label counts as closed already and gives true.
bool HeadlessApp::close_window(std::string_view label) {
  auto window = get_window(label);
  if (!window) return true;
  WindowEvent event(WindowEventKind::close_requested);
  if (window_event_)
    util::catch_and_log("shell: the window-event handler failed",
                        [&] { window_event_(*window, event); });
  if (event.close_prevented()) return false;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(windows_.find(label));
  }
  core_.forget_window(label);
  WindowEvent destroyed(WindowEventKind::destroyed);
  if (window_event_) window_event_(*window, destroyed);
  return true;
}

// Unlike close_window(), sends no close_requested, so the handler can't prevent it, and an unknown
// label gives false.
bool HeadlessApp::destroy_window(std::string_view label) {
  auto window = take_window(mutex_, windows_, label);
  if (!window) return false;
  core_.forget_window(label);
  // The local shared pointer keeps the window valid for the handler, although its label is already
  // forgotten.
  WindowEvent destroyed(WindowEventKind::destroyed);
  if (window_event_)
    util::catch_and_log("shell: the window-event handler failed",
                        [&] { window_event_(*window, destroyed); });
  return true;
}

// Delivered at once on the calling thread, not through the queue.
void HeadlessApp::reopen() {
  RunEvent event(RunEventKind::reopen);
  deliver_run_event(event);
}

bool HeadlessApp::exited() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<HeadlessApp>, std::string> HeadlessBuilder::build_headless(
    Context context) {
  // The builder's members are passed without being moved, so the builder keeps them.
  auto app = std::make_unique<HeadlessApp>(std::move(context), components_, setup_, invoke_,
                                           window_event_);
  // On failure the new app is destroyed and the caller gets only the error.
  if (auto r = app->init_components(); !r) return std::unexpected(r.error());
  return app;
}

std::expected<std::unique_ptr<Application>, std::string> HeadlessBuilder::build(Context context) {
  auto app = build_headless(std::move(context));
  if (!app) return std::unexpected(app.error());
  return std::unique_ptr<Application>(std::move(*app));
}

}  // namespace quill::shell
