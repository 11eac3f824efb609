// What both shell implementations share: the route of a page's call (access check, the
// shell's own event commands, then the program's dispatcher), event delivery to the windows
// that listen and to the core's listeners, and the bridge message format.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "util/channel.h"
#include "util/thread.h"

namespace quill::shell {

// The shell's own commands for events; every window on an access list gets these.
inline constexpr std::string_view CMD_EMIT = "plugin:event|emit";
inline constexpr std::string_view CMD_EMIT_TO = "plugin:event|emit_to";
inline constexpr std::string_view CMD_LISTEN = "plugin:event|listen";
inline constexpr std::string_view CMD_UNLISTEN = "plugin:event|unlisten";

// Takes the window of `label` out of a shell's table under the table's lock; null when it has
// none by that label.
template <class Window>
std::shared_ptr<Window> take_window(
    std::mutex& mutex, std::map<std::string, std::shared_ptr<Window>, std::less<>>& windows,
    std::string_view label) {
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return nullptr;
  auto window = std::move(it->second);
  windows.erase(it);
  return window;
}

// A call as a page's bridge script posts it: {"id": n, "cmd": "...", "args": {...}, "page": "..."}
// (`page`: the key of the document that made it; its reply carries it back).
struct PageMessage {
  std::uint64_t id = 0;
  std::string cmd;
  Json args = Json::object();
  std::string repeated_key;  // as in CommandCall
  std::string page;
};
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// The script a page's reply is delivered with; only the document `page` takes it.
std::string reply_script(std::uint64_t id, bool ok, const Json& value, std::string_view page);
// The script an event is delivered to a page with.
std::string event_script(std::string_view event, const Json& payload);

class Core {
 public:
  // Hands an event to one window's page; called on any thread.
  using Deliver =
      std::function<void(const std::string& label, const std::string& event, const Json& payload)>;

  Core(AccessCheck access, InvokeHandler invoke, Deliver deliver);
  ~Core();
  // The shell's own "plugin:" commands; they never reach the program's dispatcher.
  void set_plugins(InvokeHandler plugins) { plugins_ = std::move(plugins); }
  // Told when a window's page goes away or reloads, after its listeners are forgotten.
  void on_forget(std::function<void(const std::string& label)> fn) { on_forget_ = std::move(fn); }

  // Queues one call for the command thread, which routes the calls one after another in the
  // order they came (so store and file work never holds up the windows). `local` says whether
  // the calling page is a packed page of the app; the window and web view labels come from the
  // shell, never from the page.
  void call(CommandCall call, bool local);
  // Ends the command thread after the calls already queued; the owner calls it before the
  // objects the calls use go away. Later calls are refused.
  void stop();
  // Routes one call on the calling thread.
  void route(CommandCall call, bool local);

  // `source` is the label of the emitting page, "" for the core.
  void emit(std::string_view event, const Json& payload, std::string_view source = {});
  bool emit_to(std::string_view label, std::string_view event, const Json& payload);
  ListenerId listen(std::string event, EventHandler handler);
  ListenerId listen_sourced(std::string event, App::SourcedHandler handler);
  void unlisten(ListenerId id);
  // Forgets what a window listened to (its page reloaded or the window went away).
  void forget_window(std::string_view label);
  bool window_listens(std::string_view label, std::string_view event) const;

 private:
  void deliver_to_listeners(std::string_view event, const Json& payload, std::string_view source);

  AccessCheck access_;
  InvokeHandler invoke_;
  InvokeHandler plugins_;
  Deliver deliver_;
  std::function<void(const std::string&)> on_forget_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, int>, std::less<>> window_events_;
  std::map<ListenerId, std::pair<std::string, App::SourcedHandler>> listeners_;
  ListenerId next_id_ = 1;
  std::mutex thread_mutex_;
  std::optional<util::Sender<std::pair<CommandCall, bool>>> calls_;
  util::Thread thread_;
  bool stopped_ = false;
};

}  // namespace quill::shell
