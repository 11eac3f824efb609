#include "shell/key_rhythm.h"

#include <algorithm>

#include <gio/gio.h>

namespace quill::shell {

namespace {
constexpr const char* KEYBOARD_SCHEMA = "org.gnome.desktop.peripherals.keyboard";
}  // namespace

RepeatRhythm RepeatRhythm::from_gnome_settings() {
  RepeatRhythm out;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, KEYBOARD_SCHEMA, TRUE) : nullptr;
  if (!schema) return out;
  const bool complete = g_settings_schema_has_key(schema, "repeat") &&
                        g_settings_schema_has_key(schema, "delay") &&
                        g_settings_schema_has_key(schema, "repeat-interval");
  g_settings_schema_unref(schema);
  if (!complete) return out;
  GSettings* settings = g_settings_new(KEYBOARD_SCHEMA);
  out.repeat = g_settings_get_boolean(settings, "repeat");
  out.delay = std::chrono::milliseconds(g_settings_get_uint(settings, "delay"));
  out.interval = std::chrono::milliseconds(g_settings_get_uint(settings, "repeat-interval"));
  g_object_unref(settings);
  return out;
}

bool KeyRhythm::press(TimePoint at) {
  // The press told again (or one older still) before any repeat: nothing new.
  if (rhythm_.repeat && last_ && repeats_ == 0 && at < *last_ + SAME) return false;
  // Sooner after a press of its own than its first repeat can come: pressed anew.
  const bool anew = last_ && repeats_ == 0 && rhythm_.repeat && at - *last_ < rhythm_.delay - EARLY;
  const bool repeat = last_ && !anew && read(at) == Reading::held;
  if (repeat) {
    ++repeats_;
    // One that overtook another on the way leaves the rhythm where the latest left it.
    last_ = std::max(*last_, at);
  } else {
    repeats_ = 0;
    last_ = at;
  }
  return !repeat;
}

void KeyRhythm::release() {
  last_.reset();
  repeats_ = 0;
}

std::optional<KeyRhythm::TimePoint> KeyRhythm::held_until() const {
  if (!last_ || !rhythm_.repeat) return std::nullopt;
  return *last_ + (repeats_ == 0 ? rhythm_.delay : rhythm_.interval) + SLACK;
}

KeyRhythm::Reading KeyRhythm::read(TimePoint now) const {
  if (!last_) return Reading::released;
  if (!rhythm_.repeat) return Reading::tap;
  if (now < *held_until()) return Reading::held;
  return repeats_ > 0 ? Reading::released : Reading::tap;
}

std::vector<PressReading::Told> PressReading::press(TimePoint at) {
  std::vector<Told> out;
  // A press of its own (not a repeat of the one down, nor a late one of a hold ended meanwhile)
  // goes by the keyboard's rhythm as it is now.
  if (!down_ && rhythm_.read(at) != KeyRhythm::Reading::held && source_)
    rhythm_.set_rhythm(source_());
  if (!rhythm_.rhythm().repeat) {
    (void)rhythm_.press(at);
    out.push_back(Told::press_only);
    return out;
  }
  const Told before = end();
  if (!rhythm_.press(at)) return out;
  // Pressed anew while the last press was still down: that one came up first.
  if (down_) out.push_back(before);
  down_ = true;
  out.push_back(Told::pressed);
  return out;
}

std::optional<PressReading::Told> PressReading::look(TimePoint now) {
  if (!down_ || rhythm_.read(now) == KeyRhythm::Reading::held) return std::nullopt;
  down_ = false;
  return end();
}

std::optional<PressReading::TimePoint> PressReading::next_look() const {
  if (!down_) return std::nullopt;
  return rhythm_.held_until();
}

}  // namespace quill::shell
