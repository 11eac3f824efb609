/*
 * Carries a page's calls to a handler and brings answers and events back. call() queues work for
 * one thread started on first use; there route() checks access, handles the event commands itself
 * and passes other names to the plugin or program dispatcher. Copies of a Reply share one State,
 * so the first answer wins. emit() reaches the windows whose listen counts name the event, then
 * the core's listeners. mutex_ guards the listener tables and is released before handlers run;
 * thread_mutex_ guards the queue and the stop flag.
 */
#include "shell/core.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/thread.h"

namespace quill::shell {

// ---------------------------------------------------------------------------------------------
// Reply

struct Reply::State {
  Sink sink;
  // Copies may answer from different threads; the exchange on this flag picks one winner.
  std::atomic<bool> answered{false};
  ~State() {
    // Every copy went away without an answer; the page must not wait for ever.
    if (!answered.exchange(true) && sink) {
      // An exception that leaves a destructor ends the program, so one from the sink is caught
      // here.
      util::catch_and_log("shell: answering a dropped call failed",
                          [&] { sink(false, Json("the command ended without an answer")); });
    }
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// The flag is set before the sink runs, so a second answer gets false even when it comes from
// inside the sink. A Reply without state gives false too.
bool Reply::ok(Json value) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(true, std::move(value));
  return true;
}

bool Reply::error(std::string text) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(false, Json(std::move(text)));
  return true;
}

// Unlike error(), this keeps the JSON shape of the failure instead of wrapping a string.
bool Reply::error_value(Json value) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(false, std::move(value));
  return true;
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

bool devtools_allowed() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

// ---------------------------------------------------------------------------------------------
// Bridge messages

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  PageMessage m;
  // A page's JSON.stringify never repeats a key, so the strict read almost always succeeds; a
  // hand-made message with a repeated key is still read (last value kept) and the repeat noted
  // for the commands whose arguments refuse it.
  Json parsed;
  if (auto strict = util::parse_strict(text)) {
    parsed = std::move(*strict);
  } else {
    // Text that is no JSON at all becomes null here and is refused by the object check below.
    parsed = util::parse_or(text, Json());
    if (strict.error().starts_with("duplicate field")) m.repeated_key = strict.error();
  }
  if (!parsed.is_object()) return std::unexpected("not a JSON object");
  auto id = parsed.find("id");
  auto cmd = parsed.find("cmd");
  // Non-negative integers are parsed as unsigned, so 3 passes while -1, 1.5 and "3" are refused.
  if (id == parsed.end() || !id->is_number_unsigned()) return std::unexpected("no call id");
  if (cmd == parsed.end() || !cmd->is_string()) return std::unexpected("no command name");
  m.id = id->get<std::uint64_t>();
  m.cmd = cmd->get<std::string>();
  // Missing or null args leave the default empty object; other types pass unchanged, so readers of
  // args must check for an object first.
  if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null())
    m.args = std::move(*args);
  if (auto page = parsed.find("page"); page != parsed.end() && page->is_string())
    m.page = page->get<std::string>();
  return m;
}

namespace {
// JSON is not quite JavaScript: U+2028 and U+2029 end a line in older engines. The dump with
// ensure_ascii escapes them (and everything else outside ASCII), so the text is safe to paste
// into a script.
std::string js_literal(const Json& value) {
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw and no script
  // would be made.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}
}  // namespace

// Id 3, success, value "hi" and page "k1" give reply(3,true,"hi","k1"). The && makes the script do
// nothing in a document without the bridge object.
std::string reply_script(std::uint64_t id, bool ok, const Json& value, std::string_view page) {
  return fmt::format("window.__QUILL_INTERNALS__&&window.__QUILL_INTERNALS__.reply({},{},{},{});",
                     id, ok ? "true" : "false", js_literal(value),
                     js_literal(Json(std::string(page))));
}

std::string event_script(std::string_view event, const Json& payload) {
  return fmt::format("window.__QUILL_INTERNALS__&&window.__QUILL_INTERNALS__.dispatch({},{});",
                     js_literal(Json(std::string(event))), js_literal(payload));
}

// ---------------------------------------------------------------------------------------------
// Core

Core::Core(AccessCheck access, InvokeHandler invoke, Deliver deliver)
    : access_(std::move(access)), invoke_(std::move(invoke)), deliver_(std::move(deliver)) {}

Core::~Core() { stop(); }

// Dropping the sender lets the thread's receive loop end. The join waits outside thread_mutex_,
// because a queued command that itself uses call() needs that lock to finish. A second stop(),
// such as the destructor's, finds nothing left to join.
void Core::stop() {
  {
    std::lock_guard lock(thread_mutex_);
    stopped_ = true;
    calls_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

void Core::call(CommandCall call, bool local) {
  // Held from the stop check through the send, so no call can enter the queue once stop() has
  // closed it.
  std::lock_guard lock(thread_mutex_);
  if (stopped_) {
    call.reply.error("the application is shutting down");
    return;
  }
  if (!calls_) {
    auto [tx, rx] = util::make_channel<std::pair<CommandCall, bool>>();
    auto thread = util::spawn_thread("quill-ipc", 0, [this, rx = std::move(rx)]() mutable {
      while (auto next = rx.recv()) {
        // Caught per call, so one that throws does not end the loop for those behind it.
        util::catch_and_log("shell: a command call failed",
                            [&] { route(std::move(next->first), next->second); });
      }
    });
    if (!thread) {
      call.reply.error("the command thread could not be started");
      return;
    }
    // Both members are set only after the thread has started; after a failure calls_ stays empty
    // and the next call tries again.
    thread_ = std::move(*thread);
    calls_ = std::move(tx);
  }
  calls_->send({std::move(call), local});
}

namespace {
std::optional<std::string> string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
Json payload_arg(const Json& args) {
  if (!args.is_object()) return nullptr;
  auto it = args.find("payload");
  return it == args.end() ? Json(nullptr) : *it;
}
}  // namespace

void Core::route(CommandCall call, bool local) {
  // With no access check set, everything is refused. The check comes before any lookup, so an
  // ungranted name gets "not allowed" even if no handler knows it.
  if (!access_ || !access_(call.name, call.window, call.webview, local)) {
    util::logger("shell")->debug("shell: {} refused for window {}", call.name, call.window);
    call.reply.error(not_allowed_text(call.name));
    return;
  }
  // These names also start with "plugin:", so they must be picked out before the prefix test
  // below.
  if (call.name == CMD_EMIT || call.name == CMD_EMIT_TO || call.name == CMD_LISTEN ||
      call.name == CMD_UNLISTEN) {
    auto event = string_arg(call.args, "event");
    if (!event || event->empty()) {
      call.reply.error(fmt::format("command {} missing required key event", call.name));
      return;
    }
    if (call.name == CMD_EMIT) {
      emit(*event, payload_arg(call.args), call.window);
    } else if (call.name == CMD_EMIT_TO) {
      auto target = string_arg(call.args, "target");
      if (!target) {
        call.reply.error(fmt::format("command {} missing required key target", call.name));
        return;
      }
      emit_to(*target, *event, payload_arg(call.args));
    } else {
      // Locked in this branch only: emit() and emit_to() take mutex_ themselves and would deadlock
      // under it.
      std::lock_guard lock(mutex_);
      // Counts let a page listen to one event several times: after two listens, the first unlisten
      // leaves 1 and the second erases the entry. Delivery tests only whether the key exists, so a
      // zero must not stay behind.
      auto& counts = window_events_[call.window];
      if (call.name == CMD_LISTEN) {
        ++counts[*event];
      } else if (auto it = counts.find(*event); it != counts.end() && --it->second <= 0) {
        counts.erase(it);
      }
    }
    call.reply.ok(nullptr);
    return;
  }
  // The handler gets the call by reference and may move parts out of it, so the name and a Reply
  // copy are kept for the errors below.
  const std::string name = call.name;
  Reply reply = call.reply;
  bool taken = false;
  const bool plugin = std::string_view(name).starts_with("plugin:");
  const InvokeHandler& handler = plugin ? plugins_ : invoke_;
  if (handler) {
    bool ok =
        util::catch_and_log("shell: the command dispatcher failed", [&] { taken = handler(call); });
    if (!ok) {
      reply.error(fmt::format("command {} failed", name));
      return;
    }
  }
  // A handler that returns true owes the answer; if it drops its copies, ~State answers once this
  // one is gone too.
  if (!taken) reply.error(not_found_text(name));
}

void Core::deliver_to_listeners(std::string_view event, const Json& payload,
                                std::string_view source) {
  // Handlers are copied out so that they can listen, unlisten or emit without deadlock; one
  // removed meanwhile may still run once.
  std::vector<App::SourcedHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event) handlers.push_back(entry.second);
  }
  const std::string from(source);
  for (auto& h : handlers)
    util::catch_and_log("shell: an event listener failed", [&] { h(from, payload); });
}

// Labels are gathered under the lock and served after it. The emitting window gets its own event
// back if it listens.
void Core::emit(std::string_view event, const Json& payload, std::string_view source) {
  std::vector<std::string> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, counts] : window_events_)
      if (counts.contains(std::string(event))) targets.push_back(label);
  }
  const std::string name(event);
  for (const auto& label : targets) deliver_(label, name, payload);
  deliver_to_listeners(event, payload, source);
}

// Returns false when the window does not listen. The core's listeners are not told.
bool Core::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!window_listens(label, event)) return false;
  deliver_(std::string(label), std::string(event), payload);
  return true;
}

bool Core::window_listens(std::string_view label, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto it = window_events_.find(label);
  return it != window_events_.end() && it->second.contains(std::string(event));
}

ListenerId Core::listen(std::string event, EventHandler handler) {
  return listen_sourced(std::move(event),
                        [handler = std::move(handler)](const std::string&, const Json& payload) {
                          handler(payload);
                        });
}

ListenerId Core::listen_sourced(std::string event, App::SourcedHandler handler) {
  std::lock_guard lock(mutex_);
  ListenerId id = next_id_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void Core::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// Drops the window's counts whole, or events would keep going to a new page that never asked for
// them. The callback runs even if the window had no listeners.
void Core::forget_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = window_events_.find(label); it != window_events_.end()) window_events_.erase(it);
  }
  if (on_forget_)
    util::catch_and_log("shell: forgetting a page failed", [&] { on_forget_(std::string(label)); });
}

}  // namespace quill::shell
