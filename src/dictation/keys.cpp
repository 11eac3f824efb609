#include "dictation/keys.h"

#include <array>
#include <cstdlib>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t KEY_SHIFT_L = 0xffe1;
constexpr std::uint32_t KEY_CONTROL_L = 0xffe3;

constexpr std::uint32_t key_of(Shortcut s) {
  switch (s) {
    case Shortcut::paste:
      return 'v';
    case Shortcut::copy:
      return 'c';
    case Shortcut::undo:
      return 'z';
  }
  return 0;
}

// XTest on a connection of its own.
class XTestKeys final : public KeySimulator {
 public:
  explicit XTestKeys(xcb_connection_t* c) : c_(c) {}
  ~XTestKeys() override { xcb_disconnect(c_); }

  bool modifiers_held() override {
    if (modifier_codes_.empty()) load_modifiers();
    auto* keymap = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    if (!keymap) return false;
    bool held = false;
    for (xcb_keycode_t code : modifier_codes_)
      if (keymap->keys[code / 8] & (1u << (code % 8))) held = true;
    std::free(keymap);
    return held;
  }

  bool key(std::uint32_t keysym, bool down) override {
    xcb_keycode_t code = keycode(keysym);
    if (code == 0) return false;
    auto cookie = xcb_test_fake_input_checked(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                                              XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    if (error) {
      std::free(error);
      return false;
    }
    return true;
  }

 private:
  // Shift, Control, Mod1 (Alt) and Mod4 (Super) in the server's modifier map.
  void load_modifiers() {
    auto* map = xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
    if (!map) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map);
    const int per = map->keycodes_per_modifier;
    for (int modifier : {0, 2, 3, 6})
      for (int i = 0; i < per; ++i)
        if (xcb_keycode_t code = codes[modifier * per + i]) modifier_codes_.push_back(code);
    std::free(map);
  }

  xcb_keycode_t keycode(std::uint32_t keysym) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1 || keysyms_.empty()) load_mapping();
      for (std::size_t i = 0; i < keysyms_.size(); ++i) {
        // The first two columns: the key alone and with Shift.
        const std::size_t column = i % per_code_;
        if (column < 2 && keysyms_[i] == keysym)
          return static_cast<xcb_keycode_t>(min_code_ + i / per_code_);
      }
    }
    return 0;
  }

  void load_mapping() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_code_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    if (!map) return;
    per_code_ = map->keysyms_per_keycode ? map->keysyms_per_keycode : 1;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    std::free(map);
  }

  xcb_connection_t* c_;
  std::vector<xcb_keycode_t> modifier_codes_;
  std::vector<xcb_keysym_t> keysyms_;
  std::size_t per_code_ = 1;
  xcb_keycode_t min_code_ = 8;
};

}  // namespace

std::unique_ptr<KeySimulator> make_xtest_keys() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  auto* version = ext && ext->present
                      ? xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr)
                      : nullptr;
  if (!version) {
    xcb_disconnect(c);
    return nullptr;
  }
  std::free(version);
  return std::make_unique<XTestKeys>(c);
}

void send_shortcut(KeySimulator& keys, util::Clock& clock, Shortcut shortcut, bool terminal) {
  const auto give_up = clock.deadline_after(1s);
  while (keys.modifiers_held() && clock.now() < give_up) clock.sleep_for(10ms);
  const bool shift = terminal && shortcut != Shortcut::undo;
  const std::uint32_t key = key_of(shortcut);
  keys.key(KEY_CONTROL_L, true);
  if (shift) keys.key(KEY_SHIFT_L, true);
  keys.key(key, true);
  keys.key(key, false);
  if (shift) keys.key(KEY_SHIFT_L, false);
  keys.key(KEY_CONTROL_L, false);
}

}  // namespace quill::dictation
