/*
 * Creates the overlay windows on demand and passes events to their pages. A worker thread calls
 * ensure(), which queues build() on the main thread and waits for its result through a one-shot
 * channel. Messages take a separate path: send() either emits or parks a message depending on the
 * ready set, and on_ready() marks the page ready and releases what was parked. close() undoes that
 * mark, so a rebuilt window goes through the same handshake again. The window lookups go through
 * the application, while the ready set and parked messages share one mutex.
 */
#include "platform/overlay.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/native/window_server.h"
#include "shell/gtk_shell.h"
#include "util/channel.h"
#include "util/log.h"

namespace quill::platform::overlay {
namespace {

std::shared_ptr<spdlog::logger> log() { return util::logger("overlay"); }

// row() searches this table, so an entry added here can be built and closes for good at once; the
// panel and click-through treatment is chosen by label in build().
constexpr std::array<OverlayRow, 4> TABLE{{
    {"voicebar", 460, 52, false},
    {"quicktodo", 520, 96, true},
    {"callbanner", 392, 144, false},
    {"polishchanges", 240, 64, false},
}};

// Shared by the whole process, unlike OverlayState. It starts with a callable that answers false,
// so build() can call it without a null check.
std::atomic<bool (*)()> g_stealth{+[] { return false; }};

// The ready set and the pending messages (one per label), behind one mutex; kept in the
// application's registry, so each running application has its own.
struct OverlayState {
  std::mutex mutex;
  std::set<std::string, std::less<>> ready;
  std::map<std::string, std::pair<std::string, util::Json>, std::less<>> pending;
  std::atomic<std::thread::id> main_thread{};
};

std::shared_ptr<OverlayState> state_of(shell::App& app) {
  if (auto s = app.state<OverlayState>()) return s;
  app.manage(std::make_shared<OverlayState>());  // a racing registration wins; take what is there
  return app.state<OverlayState>();
}

using Built = std::expected<std::shared_ptr<shell::Window>, std::string>;

void log_panel(int answer, bool have_native) {
  if (!have_native || answer == 0)
    log()->warn("voice bar: not a panel, so it won't show over full-screen apps");
  else if (answer == 1)
    log()->warn("voice bar: a click on it can activate Larkwell (no prevents-activation)");
  else
    log()->info("voice bar: non-activating panel");
}

// Runs on the main thread.
Built build(shell::App& app, const std::string& label) {
  // Noted here too, so the check in ensure() works after a first build even if listen_ready() has
  // not run.
  state_of(app)->main_thread = std::this_thread::get_id();
  // Two threads can both find no window in ensure() and queue a build each; the main thread runs
  // them in turn, and the second gets the first one's window.
  if (auto w = app.get_window(label)) return w;
  auto r = row(label);
  if (!r) return std::unexpected(fmt::format("{} is not an overlay", label));

  const auto started = std::chrono::steady_clock::now();
  shell::WindowConfig config;
  config.label = label;
  config.url = "index.html";
  config.title = "Quill";
  config.width = r->width;
  config.height = r->height;
  config.resizable = false;
  config.maximizable = false;
  config.decorations = false;
  config.transparent = true;  // the shell makes it so only where a compositor runs
  config.always_on_top = true;
  config.visible = false;
  config.skip_taskbar = true;
  config.focusable = r->focusable;
  config.focus = r->focusable;
  auto made = app.create_window(config);
  if (!made) return std::unexpected(made.error());
  auto window = *made;

  void* native = shell::native_window(*window);
  if (native) ws_float_overlay(native);
  if (label == "voicebar" || label == "polishchanges") {
    const int answer = native ? ws_full_screen_panel(native) : 0;
    log_panel(answer, native != nullptr);
  }
  if (label == "voicebar") (void)window->set_click_through(true);
  // Read once per build: a later change of the switch reaches an overlay only when it is built
  // again. A refusal is logged and the window is still returned.
  if (g_stealth.load()()) {
    if (auto p = window->set_content_protected(true); !p)
      log()->warn("overlay {}: can't be hidden from screen capture: {}", label, p.error());
  }
  log()->debug("startup: overlay {} built in {}", label,
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started));
  return window;
}

}  // namespace

std::optional<OverlayRow> row(std::string_view label) {
  for (const auto& r : TABLE)
    if (r.label == label) return r;
  return std::nullopt;
}

std::expected<std::shared_ptr<shell::Window>, std::string> ensure(shell::App& app,
                                                                  std::string_view label,
                                                                  util::Clock& clock) {
  if (auto w = app.get_window(label)) return w;
  auto st = state_of(app);
  // Checked after the lookup, so the main thread can still fetch a window that exists. Until a
  // thread is noted, the default id matches no running thread.
  if (st->main_thread.load() == std::this_thread::get_id())
    return std::unexpected(fmt::format("{}: can't be built from the main thread", label));

  auto [tx, rx] = util::make_oneshot<Built>();
  // Set before queueing, so time spent waiting for the main thread to get to the task counts too.
  const auto deadline = clock.deadline_after(BUILD_WAIT);
  auto sender = std::make_shared<util::OneShotSender<Built>>(std::move(tx));
  // An owned copy, because the task may run after a timed-out caller has returned and its view is
  // gone.
  std::string name(label);
  if (!app.run_on_main_thread([&app, name, sender] { sender->send(build(app, name)); }))
    return std::unexpected(std::string("the event loop is gone"));
  sender.reset();
  auto got = rx.wait_until(deadline, clock);
  if (!got) return std::unexpected(fmt::format("{}: not built in 10 s", label));
  return std::move(*got);
}

std::expected<void, std::string> send(shell::App& app, std::string_view label,
                                      std::string_view event, const util::Json& payload) {
  auto st = state_of(app);
  {
    std::unique_lock lock(st->mutex);
    // Tested and stored under one lock; otherwise on_ready() could run in between and leave the
    // message parked with nothing to release it.
    if (!st->ready.contains(label)) {
      // Keyed by label alone, so a different event also replaces the waiting one: after n = 1, 2,
      // 3 only 3 is left.
      st->pending.insert_or_assign(std::string(label), std::make_pair(std::string(event), payload));
      return {};
    }
  }
  if (!app.emit_to(label, event, payload))
    return std::unexpected(fmt::format("{}: the event could not be delivered", label));
  return {};
}

void close(shell::App& app, std::string_view label) {
  if (!closes_for_good(label)) return;
  auto window = app.get_window(label);
  // Leaving here keeps messages parked for an overlay that was never built.
  if (!window) return;
  auto st = state_of(app);
  {
    // The next page reports ready again; until then messages wait. What waited for this page
    // was for it alone.
    std::lock_guard lock(st->mutex);
    if (auto it = st->ready.find(label); it != st->ready.end()) st->ready.erase(it);
    if (auto it = st->pending.find(label); it != st->pending.end()) st->pending.erase(it);
  }
  (void)window->hide();
  app.destroy_window(label);
  log()->debug("overlay {}: closed", label);
}

bool closes_for_good(std::string_view label) { return label != "voicebar" && row(label); }

void on_ready(shell::App& app, const util::Json& payload) {
  if (!payload.is_string()) return;
  const auto label = payload.get<std::string>();
  auto st = state_of(app);
  std::optional<std::pair<std::string, util::Json>> message;
  {
    std::lock_guard lock(st->mutex);
    st->ready.insert(label);
    if (auto it = st->pending.find(label); it != st->pending.end()) {
      message = std::move(it->second);
      st->pending.erase(it);
    }
  }
  // Emitted after the lock is released, as the mutex is not recursive and a call back into send()
  // would deadlock.
  if (message) (void)app.emit_to(label, message->first, message->second);
}

shell::ListenerId listen_ready(shell::App& app) {
  state_of(app)->main_thread = std::this_thread::get_id();
  return app.listen("overlay-ready", [&app](const util::Json& payload) { on_ready(app, payload); });
}

bool is_ready(shell::App& app, std::string_view label) {
  auto st = state_of(app);
  std::lock_guard lock(st->mutex);
  return st->ready.contains(label);
}

void set_stealth_source(bool (*source)()) {
  // A null source is ignored and the previous one stays, since build() calls the pointer
  // unchecked.
  if (source) g_stealth = source;
}

}  // namespace quill::platform::overlay
