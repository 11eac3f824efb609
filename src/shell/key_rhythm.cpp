#include "shell/key_rhythm.h"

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
  const bool repeat = last_ && read(at) == Reading::held;
  if (repeat) {
    ++repeats_;
  } else {
    repeats_ = 0;
  }
  last_ = at;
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

}  // namespace quill::shell
