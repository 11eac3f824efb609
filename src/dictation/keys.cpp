/*
 * Sends key presses to the X server through XTest, both for shortcuts and for whole texts.
 * `make_xtest_keys` opens the connection; `send_chord` and `type_text` work on any KeySimulator
 * and first wait until the user's own keys are up. For text, each round calls `prepare`, which
 * finds a key for as many characters as it can and lends empty keys to those the layout lacks,
 * then clicks them. `restore_keymap` must follow, because the lent keys are changed for every
 * application on the display. The simulator keeps a copy of the keymap, which its own changes
 * update too.
 */
#include "dictation/keys.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
// xkb.h names a field `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "dictation/dictation_log.h"
#include "util/text.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t KEY_SHIFT_L = 0xffe1;
constexpr std::uint32_t KEY_CONTROL_L = 0xffe3;
constexpr std::uint32_t KEY_RETURN = 0xff0d;
constexpr std::uint32_t KEY_TAB = 0xff09;
constexpr std::uint32_t UNICODE_KEYSYM = 0x01000000;

// An application looks a key up when it reads the key event, in the keymap it has then: a spare
// key bound again (or emptied) before the application has read the keys sent with it would type
// the new keysym. This is how long it gets.
constexpr auto TYPING_SETTLE = 200ms;

// xcb allocates replies and errors with malloc and leaves it to the caller to free them. A null
// reply is fine here, since unique_ptr does not call its deleter for null.
template <class T>
std::unique_ptr<T, decltype(&std::free)> take(T* p) {
  return {p, &std::free};
}

// XTest on a connection of its own.
class XTestKeys final : public KeySimulator {
 public:
  // Takes over the connection, which the destructor closes. The keymap is restored before that,
  // because changes to it stay in the server after the client has gone.
  explicit XTestKeys(xcb_connection_t* c) : c_(c) {}
  ~XTestKeys() override {
    restore_keymap();
    xcb_disconnect(c_);
  }

  HeldKeys held() override {
    if (modifier_codes_.empty()) load_modifiers();
    auto keymap = take(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
    HeldKeys out;
    if (!keymap) return out;
    // The reply has one bit for each of 256 key codes, and X codes start at 8. Code 50, for
    // example, is bit 2 of byte 6.
    for (int code = 8; code < 256; ++code) {
      if (!(keymap->keys[code / 8] & (1u << (code % 8)))) continue;
      const bool modifier = std::find(modifier_codes_.begin(), modifier_codes_.end(),
                                      static_cast<xcb_keycode_t>(code)) != modifier_codes_.end();
      (modifier ? out.modifiers : out.others) = true;
    }
    return out;
  }

  bool key(std::uint32_t keysym, bool down) override {
    xcb_keycode_t code = keycode(keysym);
    return code != 0 && fake(code, down);
  }

  // Covers the keysyms from the front and stops at the first one that finds no key, so `ready` is
  // the length of a usable prefix. With two spare keys and "aéñü" on a layout that has only "a",
  // it is 3, and the caller starts its next call at "ü".
  Prepared prepare(std::span<const std::uint32_t> keysyms) override {
    load_mapping();
    // Looked for only while no key is lent out. A lent key is no longer empty, so a new search
    // would miss it.
    if (bound_.empty()) find_spare_keys();
    // Keys of the layout in use are read in the first group's columns only; under another group
    // every character goes through a spare key (which has one group, so any group types it).
    const bool first_group = active_group() == 0;
    // Each call hands out the spare keys from the first one again, so keysyms from the call before
    // can no longer be clicked.
    typable_.clear();
    std::size_t next_spare = 0;
    std::vector<std::pair<xcb_keycode_t, std::uint32_t>> plan;
    Prepared out;
    for (std::uint32_t keysym : keysyms) {
      // A character that occurs again uses the key it already has, so only different characters
      // use up spare keys.
      if (!typable_.contains(keysym)) {
        std::optional<Level> level = first_group ? on_keyboard(keysym) : std::nullopt;
        if (!level) {
          if (next_spare == spare_.size()) break;
          level = Level{spare_[next_spare++], false};
          plan.emplace_back(level->code, keysym);
        }
        typable_.emplace(keysym, *level);
      }
      ++out.ready;
    }
    for (const auto& [code, keysym] : plan) {
      set_mapping(code, keysym);
      bound_.push_back(code);
    }
    // A later round lends the same keys again. Without duplicates each of them is emptied once at
    // the end.
    std::sort(bound_.begin(), bound_.end());
    bound_.erase(std::unique(bound_.begin(), bound_.end()), bound_.end());
    out.bound = !plan.empty();
    return out;
  }

  bool click(std::uint32_t keysym) override {
    auto it = typable_.find(keysym);
    if (it == typable_.end()) return false;
    const Level level = it->second;
    // Zero means that no Shift is needed. When it is needed, it is released below even if the
    // click fails, so it does not stay down.
    const xcb_keycode_t shift = level.shifted ? keycode(KEY_SHIFT_L) : 0;
    if (level.shifted && shift == 0) return false;
    if (shift) fake(shift, true);
    const bool ok = fake(level.code, true) && fake(level.code, false);
    if (shift) fake(shift, false);
    return ok;
  }

  void restore_keymap() override {
    for (xcb_keycode_t code : bound_) set_mapping(code, 0);
    if (!bound_.empty()) {
      // A round trip: the keymap is back before anything else happens.
      std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
      // An empty table makes the next lookup read the keymap from the server again.
      keysyms_.clear();
    }
    bound_.clear();
    spare_.clear();
    typable_.clear();
  }

 private:
  struct Level {
    xcb_keycode_t code = 0;
    bool shifted = false;
  };

  bool fake(xcb_keycode_t code, bool down) {
    // The checked request waits for the server's answer, so one event is handled before the next
    // is sent. A null error means success.
    auto cookie = xcb_test_fake_input_checked(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                                              XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return !take(xcb_request_check(c_, cookie));
  }

  // Shift, Control, Mod1 (Alt) and Mod4 (Super) in the server's modifier map.
  void load_modifiers() {
    auto map = take(xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
    if (!map) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int per = map->keycodes_per_modifier;
    // The map has eight rows of `per` codes, with zeros in unused places. With four to a row,
    // Control in row 2 is at indexes 8 to 11. Lock is left out, so a Caps Lock key held down
    // counts as another key.
    for (int modifier : {0, 2, 3, 6})
      for (int i = 0; i < per; ++i)
        if (xcb_keycode_t code = codes[modifier * per + i]) modifier_codes_.push_back(code);
  }

  // A key of the keyboard that has the keysym alone or with Shift (spare keys left out).
  std::optional<Level> on_keyboard(std::uint32_t keysym) const {
    // The table is flat, with `per_code_` columns for each key. With seven columns and a first
    // code of 8, index 15 is code 10, column 1, the Shift column.
    for (std::size_t i = 0; i < keysyms_.size(); ++i) {
      const std::size_t column = i % per_code_;
      if (column >= 2 || keysyms_[i] != keysym) continue;
      const auto code = static_cast<xcb_keycode_t>(min_code_ + i / per_code_);
      if (std::find(spare_.begin(), spare_.end(), code) != spare_.end()) continue;
      return Level{code, column == 1};
    }
    return std::nullopt;
  }

  xcb_keycode_t keycode(std::uint32_t keysym) {
    // The first look uses the table in memory. Only a miss reads the keymap again, which finds
    // keys of a layout changed since then.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1 || keysyms_.empty()) load_mapping();
      if (auto level = on_keyboard(keysym)) return level->code;
    }
    return 0;
  }

  void load_mapping() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_code_ = setup->min_keycode;
    // Both ends count: codes 8 to 255 are 248 keys, which fits the request's one byte.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = take(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr));
    if (!map) return;
    // This is a divisor in the lookups, so it must not become 0.
    per_code_ = map->keysyms_per_keycode ? map->keysyms_per_keycode : 1;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
  }

  // Keys without any keysym that are no modifier.
  void find_spare_keys() {
    if (modifier_codes_.empty()) load_modifiers();
    spare_.clear();
    for (std::size_t first = 0; first + per_code_ <= keysyms_.size(); first += per_code_) {
      const bool empty =
          std::all_of(keysyms_.begin() + static_cast<std::ptrdiff_t>(first),
                      keysyms_.begin() + static_cast<std::ptrdiff_t>(first + per_code_),
                      [](xcb_keysym_t k) { return k == 0; });
      const auto code = static_cast<xcb_keycode_t>(min_code_ + first / per_code_);
      // A modifier key without a keysym is no spare key: clicking it would also press the
      // modifier.
      if (empty &&
          std::find(modifier_codes_.begin(), modifier_codes_.end(), code) == modifier_codes_.end())
        spare_.push_back(code);
    }
  }

  // The keysym on the key alone and with Shift; 0 empties the key.
  void set_mapping(xcb_keycode_t code, std::uint32_t keysym) {
    std::vector<xcb_keysym_t> syms(per_code_, 0);
    syms[0] = keysym;
    if (per_code_ > 1) syms[1] = keysym;
    xcb_change_keyboard_mapping(c_, 1, code, static_cast<std::uint8_t>(per_code_), syms.data());
    // The copy in memory follows the change, so later lookups agree with the server without
    // reading it again.
    const std::size_t at = static_cast<std::size_t>(code - min_code_) * per_code_;
    if (at + per_code_ <= keysyms_.size())
      std::copy(syms.begin(), syms.end(), keysyms_.begin() + static_cast<std::ptrdiff_t>(at));
    // The change has no reply to wait for, so it would sit in the output buffer until something
    // sent it.
    xcb_flush(c_);
  }

  // The keyboard's active group (0: the first layout); 0 without XKB.
  int active_group() {
    if (!xkb_checked_) {
      xkb_checked_ = true;
      // xcb keeps this answer for the connection and owns it, so it is not freed here, unlike the
      // replies.
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xkb_id);
      if (ext && ext->present) {
        auto use = take(xcb_xkb_use_extension_reply(
            c_, xcb_xkb_use_extension(c_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
        xkb_ = use && use->supported;
      }
    }
    if (!xkb_) return 0;
    auto state =
        take(xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    return state ? state->group : 0;
  }

  xcb_connection_t* c_;
  std::vector<xcb_keycode_t> modifier_codes_;
  std::vector<xcb_keysym_t> keysyms_;
  std::size_t per_code_ = 1;
  xcb_keycode_t min_code_ = 8;
  bool xkb_checked_ = false;
  bool xkb_ = false;
  // Typing: the spare keys, those given a keysym, and where each prepared keysym is.
  std::vector<xcb_keycode_t> spare_;
  std::vector<xcb_keycode_t> bound_;
  std::map<std::uint32_t, Level> typable_;
};

}  // namespace

std::unique_ptr<KeySimulator> make_xtest_keys() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // `xcb_connect` returns an object even when it fails, and that object has to be disconnected as
  // well.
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

// Waits up to one second, looking every 10 ms. A modifier still down after that does not stop the
// caller, but another key does, so the result is false only for `others`.
bool wait_keys_released(KeySimulator& keys, util::Clock& clock) {
  const auto give_up = clock.deadline_after(1s);
  HeldKeys held = keys.held();
  if (held.modifiers || held.others)
    log()->info("dictation: keys are held down, waiting for them to come up");
  while ((held.modifiers || held.others) && clock.now() < give_up) {
    clock.sleep_for(10ms);
    held = keys.held();
  }
  return !held.others;
}

bool send_chord(KeySimulator& keys, util::Clock& clock, Chord chord) {
  if (!wait_keys_released(keys, clock)) return false;
  // The modifiers enclose the key and come up in reverse order, so the key is pressed and released
  // while they are down.
  if (chord.control) keys.key(KEY_CONTROL_L, true);
  if (chord.shift) keys.key(KEY_SHIFT_L, true);
  keys.key(chord.keysym, true);
  keys.key(chord.keysym, false);
  if (chord.shift) keys.key(KEY_SHIFT_L, false);
  if (chord.control) keys.key(KEY_CONTROL_L, false);
  return true;
}

// Keysyms of Latin-1 characters equal their code points: "é" is 0xE9. Above that the Unicode
// offset is added, so U+20AC becomes 0x010020AC. Other control characters give 0, which
// `type_text` leaves out.
std::uint32_t keysym_for(char32_t c) {
  if (c == U'\n' || c == U'\r') return KEY_RETURN;
  if (c == U'\t') return KEY_TAB;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff) return 0;
  if (c < 0x100) return c;
  return UNICODE_KEYSYM | c;
}

// Types in rounds: with three spare keys and five different characters the layout lacks, the first
// round covers three and the second two. A text with nothing to type succeeds once the held keys
// are up.
std::expected<void, std::string> type_text(KeySimulator& keys, util::Clock& clock,
                                           std::string_view text) {
  const std::u32string chars = util::to_u32(text);
  std::vector<std::uint32_t> keysyms;
  std::vector<char32_t> typed;  // the character of each keysym, for the error
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // A carriage return and line feed make one line break.
    if (chars[i] == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') continue;
    if (std::uint32_t keysym = keysym_for(chars[i])) {
      keysyms.push_back(keysym);
      typed.push_back(chars[i]);
    }
  }
  if (!wait_keys_released(keys, clock))
    return std::unexpected(std::string("a key stays held down"));
  std::size_t done = 0;
  bool bound = false;
  while (done < keysyms.size()) {
    // The next `prepare` may give the spare keys other keysyms, so the application first gets time
    // to read the keys of the last round.
    if (bound) clock.sleep_for(TYPING_SETTLE);
    const auto prepared = keys.prepare(std::span(keysyms).subspan(done));
    // A first round that covers only part of the text without lending a key means there are no
    // spare keys, so later rounds could not help. For "café" `ready` is 3, and the error names the
    // character at index 3, before a single letter is typed.
    if (prepared.ready == 0 || (done == 0 && !prepared.bound && prepared.ready < keysyms.size())) {
      // No spare key at all: nothing is typed.
      keys.restore_keymap();
      return std::unexpected(fmt::format("no key types U+{:04X}",
                                         static_cast<std::uint32_t>(typed[done + prepared.ready])));
    }
    for (std::size_t i = done; i < done + prepared.ready; ++i) keys.click(keysyms[i]);
    done += prepared.ready;
    bound = bound || prepared.bound;
  }
  // Emptying the keys too early would lose the last characters just as lending them again would.
  if (bound) clock.sleep_for(TYPING_SETTLE);
  keys.restore_keymap();
  return {};
}

}  // namespace quill::dictation
