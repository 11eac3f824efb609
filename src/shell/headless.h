// The headless shell: the same interfaces without a display, for tests. Tests invoke commands
// as a given window, see the events each window received, close windows and drive the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "shell/core.h"
#include "shell/menu.h"
#include "shell/plugins.h"
#include "shell/shell.h"

namespace quill::shell {

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(WindowConfig config, std::function<void(const std::string&, const Json&)> sink);
  const std::string& label() const override { return config_.label; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> set_position(int x, int y) override;
  std::expected<void, std::string> set_size(int width, int height) override;
  std::expected<void, std::string> set_always_on_top(bool on) override;
  std::expected<void, std::string> set_focusable(bool focusable) override;
  std::expected<void, std::string> set_click_through(bool on) override;
  bool is_visible() const override;
  bool is_minimized() const override;
  void emit(std::string_view event, const Json& payload) override;
  std::expected<void, std::string> show_without_focus() override;
  std::expected<void, std::string> set_min_size(int width, int height) override;
  std::expected<void, std::string> toggle_maximize() override;
  std::expected<void, std::string> set_content_protected(bool on) override;
  std::expected<void, std::string> set_skip_taskbar(bool skip) override;
  WindowInfo info() const override;
  std::expected<void, std::string> toggle_devtools() override;
  std::expected<void, std::string> set_menu(std::shared_ptr<MenuNode> menu) override;
  std::expected<void, std::string> popup_menu(std::shared_ptr<MenuNode> menu,
                                              std::optional<Point> at) override;

  // What tests look at.
  WindowConfig config() const;
  bool focused() const;
  int focus_count() const;
  bool content_protected() const;
  std::shared_ptr<MenuNode> menu() const;
  std::shared_ptr<MenuNode> popped_up() const;
  // The window manager iconifies or restores the window.
  void set_minimized(bool minimized);
  // Like a display server that can hide windows from capture (X11 can't: off by default).
  void allow_content_protection(bool allow);

 private:
  mutable std::mutex mutex_;
  WindowConfig config_;
  bool focused_ = false;
  int focus_count_ = 0;
  bool maximized_ = false;
  bool minimized_ = false;
  bool protected_ = false;
  bool protection_allowed_ = false;
  std::shared_ptr<MenuNode> menu_;
  std::shared_ptr<MenuNode> popped_up_;
  std::function<void(const std::string&, const Json&)> sink_;
};

struct ReceivedEvent {
  std::string window;
  std::string event;
  Json payload;
};

class HeadlessApp : public App, public Application {
 public:
  HeadlessApp(Context context, std::vector<std::shared_ptr<Component>> components, SetupHook setup,
              InvokeHandler invoke, WindowEventHandler window_event);
  ~HeadlessApp() override;

  // App
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowConfig& config) override;
  bool destroy_window(std::string_view label) override;
  void emit(std::string_view event, const Json& payload) override;
  bool emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  ListenerId listen(std::string event, EventHandler handler) override;
  ListenerId listen_sourced(std::string event, SourcedHandler handler) override;
  void unlisten(ListenerId id) override;
  bool run_on_main_thread(std::function<void()> fn) override;
  std::vector<Monitor> monitors() override;
  Point cursor_position() override;
  // set_cursor() tells every watcher at once, on the calling thread.
  std::unique_ptr<PointerWatch> watch_pointer(std::function<void(Point)> moved) override;
  void set_theme(std::optional<std::string> theme) override;
  std::string theme() override;
  MenuSet& menus() override { return menus_; }
  void exit(int code) override;
  StateRegistry& registry() override { return registry_; }
  const Context& context() const override { return context_; }
  const std::vector<std::shared_ptr<Component>>& components() const override { return components_; }

  // Application
  App& handle() override { return *this; }
  // Runs the loop on the calling thread until the app exits; returns the exit code.
  std::expected<int, std::string> run(RunEventHandler handler) override;

  // Test drivers. start() does what the loop's start does (windows, setup, ready) and returns;
  // pump() then runs the closures handed to the main thread.
  std::expected<void, std::string> init_components();
  std::expected<void, std::string> start(RunEventHandler handler);
  std::size_t pump();
  // Calls a command as the page of window `label` would and waits for its answer.
  std::expected<Json, std::string> invoke(
      std::string_view label, std::string_view command, Json args = Json::object(),
      bool local = true, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Posts `text` as the page of window `label` would post a bridge message (id, cmd, args),
  // read as the windowed shell reads it, and waits for the answer.
  std::expected<Json, std::string> invoke_message(
      std::string_view label, std::string_view text, bool local = true,
      std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The page of `label` starts listening to `event` (through the access check).
  std::expected<void, std::string> listen_as(std::string_view label, std::string_view event);
  std::vector<ReceivedEvent> received(std::string_view label = {}) const;
  // Whether the page of `label` listens to `event`.
  bool listens(std::string_view label, std::string_view event) const {
    return core_.window_listens(label, event);
  }
  // Called for every event delivered to a page (on the delivering thread).
  void on_delivered(std::function<void(const ReceivedEvent&)> fn);
  // The close button of a window; true when the window is gone afterwards.
  bool close_window(std::string_view label);
  // Reopen (the app was started again by the user while it runs).
  void reopen();
  bool exited() const;
  std::optional<int> exit_code() const;
  // The fake display: its screens (primary first) and the pointer.
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor(Point p);
  // How many pointer watches are live.
  std::size_t pointer_watch_count();
  // A page emits an event, as its bridge would (the source is the window's label).
  std::expected<void, std::string> emit_as(std::string_view label, std::string_view event,
                                           const Json& payload);

 private:
  void deliver_run_event(RunEvent& event);
  std::expected<Json, std::string> dispatch(CommandCall call, bool local,
                                            std::chrono::milliseconds wait);

  Context context_;
  std::vector<std::shared_ptr<Component>> components_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  RunEventHandler run_handler_;
  StateRegistry registry_;
  MenuSet menus_;
  Core core_;
  Plugins plugins_;
  std::vector<Monitor> monitors_;
  Point cursor_;
  struct PointerWatchers;
  std::shared_ptr<PointerWatchers> pointer_watchers_;
  std::optional<std::string> theme_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::deque<std::function<void()>> queue_;
  std::vector<ReceivedEvent> received_;
  std::function<void(const ReceivedEvent&)> on_delivered_;
  void record(ReceivedEvent event);
  std::optional<int> exit_code_;
  bool exit_pending_ = false;
  int pending_code_ = 0;
};

class HeadlessBuilder : public Builder {
 public:
  std::expected<std::unique_ptr<Application>, std::string> build(Context context) override;
  // The same, keeping the test drivers in view.
  std::expected<std::unique_ptr<HeadlessApp>, std::string> build_headless(Context context);
};

}  // namespace quill::shell
