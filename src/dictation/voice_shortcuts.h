// The keyboard side of dictation: four system-wide voice shortcuts (dictate, paste the last
// dictation, polish it, polish the selection) that become events of the dictation channel, and
// five answer keys that become the interface event "answer-shortcut". Both registries hold what
// is registered and change it all-or-nothing (voice) or key by key (answers).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/event.h"
#include "util/json.h"

namespace quill::shell {
class GlobalShortcuts;
}

namespace quill::dictation::voice_shortcuts {

// Set when the dictate key goes down: the user waits for the speech engine, so a voice load
// that starts later runs boosted.
inline std::atomic<bool> USER_WAITING{false};

// Called with true when the key goes down, false when it comes up.
using ShortcutHandler = std::function<void(bool pressed)>;

// What a key's way tells where a keyboard would have told a press and a release: a press whose
// release can't be known (a desktop shortcut that runs a command while the keyboard doesn't
// repeat); the end of a press as a tap (it came up before its key repeat could show a hold, told
// only once the repeat didn't come); the hold gone out of hearing (its release won't come).
enum class Told { press_only, tap, unheard };
using TapHandler = std::function<void(Told)>;

class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual std::expected<void, std::string> register_key(const std::string& key,
                                                        ShortcutHandler handler) = 0;
  // As above; what a keyboard would have told otherwise goes to `on_tap` (Told), and without
  // one a press whose release can't be known is a press and a release, a tap a release.
  virtual std::expected<void, std::string> register_key(const std::string& key,
                                                        ShortcutHandler handler,
                                                        TapHandler on_tap) {
    (void)on_tap;
    return register_key(key, std::move(handler));
  }
  // Failures are ignored.
  virtual void unregister(const std::string& key) = 0;
};

// Over the shell's global shortcuts, which refuse a key that is already registered.
class OsRegistrar : public Registrar {
 public:
  explicit OsRegistrar(std::shared_ptr<shell::GlobalShortcuts> shortcuts)
      : shortcuts_(std::move(shortcuts)) {}
  std::expected<void, std::string> register_key(const std::string& key,
                                                ShortcutHandler handler) override;
  std::expected<void, std::string> register_key(const std::string& key, ShortcutHandler handler,
                                                TapHandler on_tap) override;
  void unregister(const std::string& key) override;

 private:
  std::shared_ptr<shell::GlobalShortcuts> shortcuts_;
};

struct VoiceShortcuts {
  std::string dictate = "Control+Shift+Space";
  std::string paste_last = "CommandOrControl+Shift+L";
  std::string polish = "Alt+1";
  std::string polish_selection = "CommandOrControl+Alt+H";

  // From {"dictate", "pasteLast", "polish"?, "polishSelection"?} or an array of two to four
  // texts in that order.
  static std::expected<VoiceShortcuts, std::string> from_json(const util::Json& value);
  bool operator==(const VoiceShortcuts&) const = default;
};

struct AnswerShortcuts {
  std::string prev_page, next_page, pin_answer, regenerate_answer, capture_screen;
  // All five keys required: prevPage, nextPage, pinAnswer, regenerateAnswer, captureScreen.
  static std::expected<AnswerShortcuts, std::string> from_json(const util::Json& value);
  bool operator==(const AnswerShortcuts&) const = default;
};

// The event each key gives when it goes down (true) or up (false).
using EventMapper = std::optional<Event> (*)(bool pressed);
// Down: marks the time, writes "hotkey_down", boosts a voice load and gives Press. Up: writes
// "hotkey_up" with held_ms and gives Release.
std::optional<Event> dictate_event(bool pressed);
// The dictate key pressed with no release to follow: marks the time and boosts a voice load as a
// press does, and gives Toggle (press to start, press again to stop). A tap's end and a hold out
// of hearing give their Release.
Event dictate_tap_event(Told told = Told::press_only);
std::optional<Event> paste_last_event(bool pressed);
std::optional<Event> polish_event(bool pressed);
std::optional<Event> polish_selection_event(bool pressed);

// Applies the mapper and sends what it gives; a worker that is gone drops it.
ShortcutHandler shortcut_sender(EventSender sender, EventMapper mapper);

// The record in use at start-up: the stored setting with older defaults moved on (dictate not
// when `windows_defaults`) and the window's own keys back at their defaults, or the defaults
// when nothing readable is stored.
VoiceShortcuts startup_shortcuts(const std::optional<util::Json>& stored, bool windows_defaults);

class Keys {
 public:
  Keys(EventSender sender, std::shared_ptr<Registrar> registrar, VoiceShortcuts current);

  // Registers the four keys; those refused are logged and listed in refused().
  void register_all();
  // Changes the keys: the new ones are registered before the old ones go, and the first refusal
  // undoes the change and reports "{key} couldn't be used. Another app may have it. ({why})".
  std::expected<void, std::string> set(const VoiceShortcuts& next);
  // Unregisters the four keys (paused) or registers them again.
  void pause(bool paused);
  VoiceShortcuts current() const;
  std::vector<std::string> refused() const;

 private:
  EventSender sender_;
  std::shared_ptr<Registrar> registrar_;
  mutable std::mutex mutex_;
  VoiceShortcuts current_;
  mutable std::mutex refused_mutex_;  // taken inside mutex_, never the other way round
  std::vector<std::string> refused_;
};

class AnswerKeys {
 public:
  using Emitter = std::function<void(std::string_view name)>;
  AnswerKeys(std::shared_ptr<Registrar> registrar, Emitter emitter);

  // Replaces all five keys; the record is kept even when some keys fail, and those are named in
  // one error.
  std::expected<void, std::string> set(const AnswerShortcuts& next);
  std::optional<AnswerShortcuts> current() const;

 private:
  std::shared_ptr<Registrar> registrar_;
  Emitter emitter_;
  mutable std::mutex mutex_;
  std::optional<AnswerShortcuts> current_;
};

}  // namespace quill::dictation::voice_shortcuts
