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

// A call as a page's bridge script posts it: {"id": n, "cmd": "...", "args": {...}}.
struct PageMessage {
  std::uint64_t id = 0;
  std::string cmd;
  Json args = Json::object();
  std::string repeated_key;  // as in CommandCall
};
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// The page's side of the bridge speaks to BRIDGE_PATH on the app's origin, each document with a
// key of its own (`page=<key>`). It posts the calls it makes in one go as a request (`&seq=<n>`,
// from 1; the calls as the body, a line each). It asks for what the program has for it with a GET
// that is answered, once there is something, with a JSON array of replies (`{"r": [id, ok, v]}`)
// and events (`{"e": [name, payload]}`); then it asks again. WebKit hands the main process such
// requests as plain bytes, where a script message or a script run in the page would make the main
// process start a JavaScript engine of its own just to read a string or a script's result.
inline constexpr std::string_view BRIDGE_PATH = "/__bridge__";

// The value of `name` in a request's query ("a=1&b=2"); nullopt without it.
std::optional<std::string_view> query_field(std::string_view query, std::string_view name);
// A call's number in its document: a positive decimal, or nullopt.
std::optional<std::uint64_t> read_seq(std::string_view text);

// Requests need not arrive in the order they were sent: this hands a document's calls on in the
// order it made them. A key not seen before is a new document, which the window's page now is:
// the last one's calls still held back are handed on first (in order), and what it still sends
// after that is refused, as the page is gone and its ids would answer the new page's calls.
class MessageOrder {
 public:
  // At most this many calls are held back waiting for an earlier one; past it the held calls are
  // handed on as they are, the missing one given up.
  static constexpr std::size_t MAX_HELD = 1024;
  // Gets each call due with the key of the document that made it.
  using Hand = std::function<void(const std::string& page, std::string text)>;
  // Call `seq` of the document `page`: hands on the calls now due, in order.
  void take(std::string_view page, std::uint64_t seq, std::string text, const Hand& hand);
  // Whether `page` is the window's document (a new key becomes it; a gone one is refused); what
  // the last document still held back is handed on first.
  bool current(std::string_view page, const Hand& hand);
  bool gone(std::string_view page) const;

 private:
  void release(const Hand& hand);
  std::string page_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::string> held_;
  std::vector<std::string> gone_;  // the keys of the last documents, newest last
};

// A reply and an event as the page's ask is answered with them (one entry of the array).
std::string reply_message(std::uint64_t id, bool ok, const Json& value);
std::string event_message(std::string_view event, const Json& payload);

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
