/*
 * Binds the arguments of the dictation commands, hands the work to the bar, the history, the
 * worker's channel or the engine selection, and replies through the call. An arm stops at the
 * first argument or shared object it cannot get and replies with that error, so nothing has been
 * changed or sent by then. Shared objects are looked up in the app by type when a command runs, so
 * they must be registered before it.
 */
#include "commands/dictation_commands.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "commands/binding.h"
#include "dictation/desktop.h"
#include "store/shared_store.h"
#include "util/log.h"

namespace quill::commands {

namespace {

auto log() { return util::logger("commands"); }

constexpr auto RETRY_AFTER = std::chrono::milliseconds(50);

// Declares `var` as the whole expected value, so later code reads it through `*var`. On an error
// it replies and returns from the enclosing function, which must therefore return void and have a
// `call` in scope. It expands to two statements and cannot stand as the unbraced body of an if.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

// The desktop dictation writes through: the registered one, else one made on first use.
std::shared_ptr<dictation::Desktop> desktop_of(shell::App& app) {
  // Asked again on each use, so a desktop registered later takes the place of the one made here.
  if (auto d = app.state<dictation::Desktop>()) return d;
  static std::mutex mutex;
  static std::shared_ptr<dictation::Desktop> made;
  // Two commands arriving together must not both build a desktop; the lock lets one make it and
  // the other reuse it.
  std::lock_guard lock(mutex);
  if (!made) made = dictation::Desktop::linux_desktop();
  return made;
}

}  // namespace

bool copy_unpasted(dictation::VoiceBar& bar, const ClipboardWriter& write, util::Clock& clock) {
  auto text = bar.take_unpasted();
  if (!text) return false;
  if (write(*text)) return true;
  clock.sleep_for(RETRY_AFTER);
  return write(*text);
}

std::expected<dictation::Snippet, std::string> snippet_from_json(const util::Json& value) {
  dictation::Snippet s;
  if (value.is_array()) {
    // Exactly two elements are accepted: ["only one"] is refused with "invalid length 1, expected
    // a snippet of 2 elements".
    if (value.size() != 2)
      return std::unexpected(
          fmt::format("invalid length {}, expected a snippet of 2 elements", value.size()));
    auto trigger = util::value_as<std::string>(value[0]);
    if (!trigger) return std::unexpected(trigger.error());
    auto text = util::value_as<std::string>(value[1]);
    if (!text) return std::unexpected(text.error());
    s.trigger = std::move(*trigger);
    s.text = std::move(*text);
    return s;
  }
  if (!value.is_object()) return std::unexpected(util::invalid_type(value, "struct Snippet"));
  // The fields are checked in this order, so an object lacking both is reported as missing
  // `trigger`. Other keys are ignored.
  for (const char* field : {"trigger", "text"}) {
    auto it = value.find(field);
    if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", field));
    auto v = util::value_as<std::string>(*it);
    if (!v) return std::unexpected(v.error());
    (std::string_view(field) == "trigger" ? s.trigger : s.text) = std::move(*v);
  }
  return s;
}

util::Json engine_assignment(engine::Engine engine, engine::select::HardwareClass hardware_class) {
  util::Json out = util::Json::object();
  out["engine"] = std::string(engine::engine_name(engine));
  out["hardware_class"] = std::string(engine::select::hardware_class_name(hardware_class));
  return out;
}

void set_show_in_dock(shell::App& app, bool on) {
  auto main = app.get_window("main");
  // Without a main window nothing is done, and the command still replies null.
  if (!main) return;
  if (auto r = main->set_skip_taskbar(!on); !r)
    log()->info("set_show_in_dock: not applied: {}", r.error());
}

void arm_copy_unpasted(shell::App& app, shell::CommandCall& call) {
  auto desktop = desktop_of(app);
  const bool copied = copy_unpasted(
      dictation::voice_bar(),
      [&desktop](std::string_view text) { return desktop->write_clipboard_text(text); },
      desktop->clock());
  call.reply.ok(copied);
}

void arm_delete_dictation(shell::App& app, shell::CommandCall& call) {
  BIND(id, arg<std::int64_t>(call, "id"));
  BIND(history, shared<store::SharedStore<history::History>>(app, call, "history"));
  auto done = (*history)->with([&](history::History& h) { return h.delete_dictation(*id); });
  // The store's error becomes the reply's text.
  if (!done) return (void)call.reply.error(done.error().text());
  call.reply.ok(nullptr);
}

void arm_set_snippets(shell::App& app, shell::CommandCall& call) {
  BIND(list, arg<std::vector<util::Json>>(call, "snippets"));
  std::vector<dictation::Snippet> snippets;
  snippets.reserve(list->size());
  // The whole list is converted before anything is sent, so one bad element refuses the call and
  // the worker never receives part of a list.
  for (const auto& item : *list) {
    auto s = snippet_from_json(item);
    if (!s) return (void)call.reply.error(invalid_args_text("snippets", call.name, s.error()));
    snippets.push_back(std::move(*s));
  }
  BIND(dictation, shared<dictation::EventSender>(app, call, "dictation"));
  dictation::send(**dictation, dictation::Event::Snippets{std::move(snippets)});
  call.reply.ok(nullptr);
}

void arm_set_stt_flag(shell::App& app, shell::CommandCall& call) {
  // A flag that is absent or null is passed on as an empty text.
  BIND(flag, opt_arg<std::string>(call, "flag"));
  BIND(selection, shared<engine::stt::Selection>(app, call, "selection"));
  const auto chosen = (*selection)->set_flag(flag->value_or(""));
  // The reply names the engine the selection chose, not the flag as given: "whisper" is answered
  // with "whisper-turbo".
  call.reply.ok(engine_assignment(chosen, (*selection)->hardware_class()));
}

void arm_set_show_bar_always(shell::App&, shell::CommandCall& call) {
  BIND(on, arg<bool>(call, "on"));
  dictation::voice_bar().set_show_bar_always(*on);
  call.reply.ok(nullptr);
}

void arm_set_show_in_dock(shell::App& app, shell::CommandCall& call) {
  BIND(on, arg<bool>(call, "on"));
  set_show_in_dock(app, *on);
  call.reply.ok(nullptr);
}

#undef BIND

}  // namespace quill::commands
