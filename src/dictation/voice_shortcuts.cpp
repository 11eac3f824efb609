/*
 * Turns global key presses into dictation events and answer commands. Keys registers the four
 * voice keys of the SLOTS table through a Registrar; a press or release then passes through the
 * slot's mapper, and the event, if there is one, goes to the EventSender. AnswerKeys registers
 * five more keys that emit a name on a press. Both guard their shortcuts with a mutex but differ
 * on a refused key: Keys::set undoes the whole change, while AnswerKeys::set keeps what worked.
 * The from_json functions read such records, and startup_shortcuts also replaces certain stored
 * keys.
 */
#include "dictation/voice_shortcuts.h"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dictation/dictation_log.h"
#include "platform/run_in_background.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "util/log.h"
#include "util/perf.h"

namespace quill::dictation::voice_shortcuts {

using util::Json;

// ---- registrar ----

std::expected<void, std::string> OsRegistrar::register_key(const std::string& key,
                                                           ShortcutHandler handler) {
  return register_key(key, std::move(handler), {});
}

std::expected<void, std::string> OsRegistrar::register_key(const std::string& key,
                                                           ShortcutHandler handler,
                                                           TapHandler on_tap) {
  // The parsed value is not used; parsing first gives a malformed key its own error before the
  // shortcuts are touched.
  if (auto parsed = shell::parse_accelerator(key); !parsed) return std::unexpected(parsed.error());
  auto registered = shortcuts_->register_shortcut(
      key,
      [handler, on_tap](std::string_view, shell::ShortcutState state) {
        // Tapped is a press that brings no release. A tap handler learns of it as press_only;
        // without one, the handler gets a press and a release in a row, so it is not left with a
        // key that seems held.
        if (state != shell::ShortcutState::tapped) {
          handler(state == shell::ShortcutState::pressed);
        } else if (on_tap) {
          on_tap(Told::press_only);
        } else {
          handler(true);
          handler(false);
        }
      });
  if (!registered || !on_tap) return registered;
  // Where the desktop tells a hold by its repeats alone, or a hold goes out of hearing, the
  // session's shortcuts say so; the tap's end and the lost hold each have their Release.
  if (auto session = std::dynamic_pointer_cast<shell::SessionShortcuts>(shortcuts_))
    session->follow_hold(key, [on_tap](shell::HoldNews news) {
      on_tap(news == shell::HoldNews::tap ? Told::tap : Told::unheard);
    });
  return registered;
}

void OsRegistrar::unregister(const std::string& key) { (void)shortcuts_->unregister(key); }

// ---- records ----

namespace {

// A missing optional field takes the fallback, but a field that is there must be a string, so null
// is an error even for an optional one.
std::expected<std::string, std::string> text_at(const Json& object, const char* key, bool required,
                                                const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return fallback;
  }
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

}  // namespace

std::expected<VoiceShortcuts, std::string> VoiceShortcuts::from_json(const Json& value) {
  VoiceShortcuts out;
  std::array<std::string*, 4> slots{&out.dictate, &out.paste_last, &out.polish,
                                    &out.polish_selection};
  if (value.is_array()) {
    // A list of two sets dictate and paste_last only; polish and polish_selection keep the
    // defaults that `out` was built with.
    if (value.size() < 2 || value.size() > 4)
      return std::unexpected(fmt::format("invalid length {}, expected 2 to 4 keys", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) return std::unexpected("a key is not a string");
      *slots[i] = value[i].get<std::string>();
    }
    return out;
  }
  if (!value.is_object()) return std::unexpected(std::string("expected a record of shortcuts"));
  const VoiceShortcuts defaults;
  const std::array<std::pair<const char*, bool>, 4> keys{
      {{"dictate", true}, {"pasteLast", true}, {"polish", false}, {"polishSelection", false}}};
  // The tables and `slots` share one index. The first two fallbacks never take effect, since those
  // fields are required.
  const std::array<const std::string*, 4> fallbacks{&defaults.dictate, &defaults.paste_last,
                                                    &defaults.polish, &defaults.polish_selection};
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = text_at(value, keys[i].first, keys[i].second, *fallbacks[i]);
    if (!text) return std::unexpected(text.error());
    *slots[i] = std::move(*text);
  }
  return out;
}

std::expected<AnswerShortcuts, std::string> AnswerShortcuts::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected a record of answer keys"));
  AnswerShortcuts out;
  const std::array<std::pair<const char*, std::string*>, 5> keys{
      {{"prevPage", &out.prev_page},
       {"nextPage", &out.next_page},
       {"pinAnswer", &out.pin_answer},
       {"regenerateAnswer", &out.regenerate_answer},
       {"captureScreen", &out.capture_screen}}};
  for (auto [key, slot] : keys) {
    auto text = text_at(value, key, true, "");
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
  }
  return out;
}

// ---- events ----

std::optional<Event> dictate_event(bool pressed) {
  if (pressed) {
    // The mark has to be set on the press, as the release measures the held time from it.
    perf::mark_hotkey();
    perf::emit("hotkey_down");
    USER_WAITING = true;
    platform::run_in_background::boost();
    return Event::Press{};
  }
  const auto held = perf::since_hotkey();
  perf::emit("hotkey_up", {{"held_ms", held ? perf::Value(*held) : perf::Value(std::uint64_t{0})}});
  return Event::Release{};
}

// Tap and unheard each end a press that was already reported, so they become releases marked with
// how they came about. press_only had no press before it and gets no release after it, so it
// leaves the switch, does the bookkeeping of a press and toggles dictation.
Event dictate_tap_event(Told told) {
  switch (told) {
    case Told::tap:
      perf::emit("hotkey_up", {{"tap", perf::Value(true)}});
      return Event::Release{Event::Release::How::tap};
    case Told::unheard:
      return Event::Release{Event::Release::How::unheard};
    case Told::press_only:
      break;
  }
  perf::mark_hotkey();
  perf::emit("hotkey_down");
  USER_WAITING = true;
  platform::run_in_background::boost();
  return Event::Toggle{};
}

// This key and the two polish keys act on the press; their release maps to no event, and
// shortcut_sender then sends nothing.
std::optional<Event> paste_last_event(bool pressed) {
  if (!pressed) return std::nullopt;
  return Event::PasteLast{};
}
std::optional<Event> polish_event(bool pressed) {
  if (!pressed) return std::nullopt;
  return Event::PolishLast{};
}
std::optional<Event> polish_selection_event(bool pressed) {
  if (!pressed) return std::nullopt;
  return Event::PolishSelection{};
}

ShortcutHandler shortcut_sender(EventSender sender, EventMapper mapper) {
  return [sender = std::move(sender), mapper](bool pressed) {
    if (auto event = mapper(pressed)) send(sender, std::move(*event));
  };
}

VoiceShortcuts startup_shortcuts(const std::optional<Json>& stored, bool windows_defaults) {
  if (!stored) return {};
  auto read = VoiceShortcuts::from_json(*stored);
  if (!read) return {};
  auto s = std::move(*read);
  if (s.dictate == "CommandOrControl+Shift+Space" && !windows_defaults)
    s.dictate = "Control+Shift+Space";
  if (s.paste_last == "Control+Shift+L") s.paste_last = "CommandOrControl+Shift+L";
  if (s.polish_selection == "Control+Alt+H" || s.polish_selection == "CommandOrControl+Alt+P")
    s.polish_selection = "CommandOrControl+Alt+H";
  // An earlier shortcut sheet recorded the window's own keys (Ctrl+Q): such a key goes back to
  // its default, which the interface shows too.
  const VoiceShortcuts defaults;
  // This check comes after the rewrites above, so a rewritten key is checked too.
  for (auto key : {&VoiceShortcuts::dictate, &VoiceShortcuts::paste_last, &VoiceShortcuts::polish,
                   &VoiceShortcuts::polish_selection})
    if (shell::window_key(s.*key)) s.*key = defaults.*key;
  return s;
}

// ---- voice keys ----

namespace {

struct Slot {
  std::string VoiceShortcuts::*key;
  EventMapper mapper;
  bool toggles;  // a press with no release starts or ends dictation (the dictate key)
};
constexpr std::array<Slot, 4> SLOTS{
    {{&VoiceShortcuts::dictate, &dictate_event, true},
     {&VoiceShortcuts::paste_last, &paste_last_event, false},
     {&VoiceShortcuts::polish, &polish_event, false},
     {&VoiceShortcuts::polish_selection, &polish_selection_event, false}}};

std::expected<void, std::string> register_slot(Registrar& registrar, const std::string& key,
                                               const EventSender& sender, const Slot& slot) {
  TapHandler on_tap;
  // Only the dictate slot gets a tap handler. For the others a tap arrives as a press and a
  // release, and as their mappers drop the release, it yields exactly one event.
  if (slot.toggles) on_tap = [sender](Told told) { send(sender, dictate_tap_event(told)); };
  return registrar.register_key(key, shortcut_sender(sender, slot.mapper), std::move(on_tap));
}

}  // namespace

Keys::Keys(EventSender sender, std::shared_ptr<Registrar> registrar, VoiceShortcuts current)
    : sender_(std::move(sender)), registrar_(std::move(registrar)), current_(std::move(current)) {}

// A refused key does not stop the rest: it is logged and remembered in refused_, and current_
// still names it. refused_ has its own mutex, taken here inside mutex_, so refused() need not wait
// for the registrations. Keep that lock order.
void Keys::register_all() {
  std::lock_guard lock(mutex_);
  for (const auto& slot : SLOTS) {
    const auto& key = current_.*slot.key;
    auto r = register_slot(*registrar_, key, sender_, slot);
    if (r) continue;
    log()->warn("voice: could not register {}: {}", key, r.error());
    std::lock_guard refused(refused_mutex_);
    refused_.push_back(key);
  }
}

std::expected<void, std::string> Keys::set(const VoiceShortcuts& next) {
  std::lock_guard lock(mutex_);
  std::vector<const Slot*> changed;
  for (const auto& slot : SLOTS)
    if (next.*slot.key != current_.*slot.key) changed.push_back(&slot);
  // Refused before anything changes, with the words of the shortcut sheet.
  for (const auto* slot : changed)
    if (const auto* own = shell::window_key(next.*slot->key))
      return std::unexpected(shell::window_key_refusal(*own));
  // New keys are taken before old ones are given up. If dictate and polish both change and polish
  // is refused, dictate's new key is released again and current_ stays as it was.
  std::vector<std::string> added;
  for (const auto* slot : changed) {
    const auto& key = next.*slot->key;
    auto r = register_slot(*registrar_, key, sender_, *slot);
    if (!r) {
      for (const auto& k : added) registrar_->unregister(k);
      return std::unexpected(
          fmt::format("{} couldn't be used. Another app may have it. ({})", key, r.error()));
    }
    added.push_back(key);
  }
  for (const auto* slot : changed) registrar_->unregister(current_.*slot->key);
  {
    std::lock_guard refused(refused_mutex_);
    // Refusals of keys that no slot uses any more are forgotten. A refused key that was left
    // unchanged stays listed, since it was not registered anew.
    std::erase_if(refused_, [&](const std::string& k) {
      return k != next.dictate && k != next.paste_last && k != next.polish &&
             k != next.polish_selection;
    });
  }
  current_ = next;
  return {};
}

// current_ is left alone in both directions, so resuming works from the stored keys. A key that
// fails to come back is logged but not added to refused_.
void Keys::pause(bool paused) {
  std::lock_guard lock(mutex_);
  for (const auto& slot : SLOTS) {
    const auto& key = current_.*slot.key;
    if (paused) {
      registrar_->unregister(key);
    } else if (auto r = register_slot(*registrar_, key, sender_, slot); !r) {
      log()->warn("voice: could not re-register {}: {}", key, r.error());
    }
  }
}

VoiceShortcuts Keys::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::string> Keys::refused() const {
  std::lock_guard lock(refused_mutex_);
  return refused_;
}

// ---- answer keys ----

AnswerKeys::AnswerKeys(std::shared_ptr<Registrar> registrar, Emitter emitter)
    : registrar_(std::move(registrar)), emitter_(std::move(emitter)) {}

std::expected<void, std::string> AnswerKeys::set(const AnswerShortcuts& next) {
  using Field = std::string AnswerShortcuts::*;
  static constexpr std::array<std::pair<const char*, Field>, 5> KEYS{
      {{"prevPage", &AnswerShortcuts::prev_page},
       {"nextPage", &AnswerShortcuts::next_page},
       {"pinAnswer", &AnswerShortcuts::pin_answer},
       {"regenerateAnswer", &AnswerShortcuts::regenerate_answer},
       {"captureScreen", &AnswerShortcuts::capture_screen}}};
  std::lock_guard lock(mutex_);
  // The old keys go first, so a key that is kept or moved to another action can be registered
  // again below.
  if (current_)
    for (auto [name, field] : KEYS) registrar_->unregister((*current_).*field);
  // The new record counts as current even if some of its keys fail, so the next call unregisters
  // all five, taken or not.
  current_ = next;
  std::vector<std::string> failed;
  for (auto [name, field] : KEYS) {
    const auto& key = next.*field;
    // The handler owns a copy of the emitter, and `name` points to a string literal, so both stay
    // valid after this call.
    auto r = registrar_->register_key(key, [emitter = emitter_, name](bool pressed) {
      if (pressed) emitter(name);
    });
    if (r) continue;
    log()->warn("answers: could not register {}: {}", key, r.error());
    failed.push_back(key);
  }
  if (failed.empty()) return {};
  // The error lists the refused keys while the others stay active; with "A" and "B" refused it
  // starts "A, B couldn't be used."
  return std::unexpected(
      fmt::format("{} couldn't be used. Another app may have it.", fmt::join(failed, ", ")));
}

std::optional<AnswerShortcuts> AnswerKeys::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace quill::dictation::voice_shortcuts
