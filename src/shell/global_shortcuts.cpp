// Global shortcuts grabbed on the X root window. The shortcut thread has its own XCB
// connection: grab errors come back as replies there, so they never reach the process-wide
// Xlib error handler that GTK owns. On that connection XKB's detectable auto-repeat is asked
// for, so a held key gives one press and, when it goes up, one release. The main window's own
// keys (Ctrl+Q ...) are never grabbed: a grab would take them from the window and every program.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a field `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "shell/components.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/ascii.h"

namespace quill::shell {

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator out;
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  if (parts.empty()) return std::unexpected("empty shortcut");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = util::ascii_lower(parts[i]);
    if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl")
      out.modifiers |= MOD_CTRL;
    else if (m == "alt" || m == "option")
      out.modifiers |= MOD_ALT;
    else if (m == "shift")
      out.modifiers |= MOD_SHIFT;
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command")
      out.modifiers |= MOD_SUPER;
    else
      return std::unexpected("unknown modifier " + parts[i] + " in " + std::string(text));
  }
  // The key: X names, or the names a browser gives ("ArrowUp", "Enter", "[" ...), which is
  // how the interface writes its combinations.
  std::string key = parts.back();
  static const std::map<std::string, std::string> punctuation = {
      {"[", "bracketleft"}, {"]", "bracketright"}, {";", "semicolon"}, {"'", "apostrophe"},
      {",", "comma"},       {".", "period"},       {"/", "slash"},     {"\\", "backslash"},
      {"`", "grave"},       {"-", "minus"},        {"=", "equal"},     {"+", "plus"}};
  if (key.size() == 1) {
    if (auto it = punctuation.find(key); it != punctuation.end()) {
      key = it->second;
    } else {
      key[0] = util::ascii_lower(key[0]);
    }
  } else {
    const std::string lower = util::ascii_lower(key);
    static const std::map<std::string, std::string> names = {{"space", "space"},
                                                             {"enter", "Return"},
                                                             {"return", "Return"},
                                                             {"tab", "Tab"},
                                                             {"escape", "Escape"},
                                                             {"esc", "Escape"},
                                                             {"backspace", "BackSpace"},
                                                             {"delete", "Delete"},
                                                             {"up", "Up"},
                                                             {"down", "Down"},
                                                             {"left", "Left"},
                                                             {"right", "Right"},
                                                             {"arrowup", "Up"},
                                                             {"arrowdown", "Down"},
                                                             {"arrowleft", "Left"},
                                                             {"arrowright", "Right"},
                                                             {"home", "Home"},
                                                             {"end", "End"},
                                                             {"pageup", "Prior"},
                                                             {"pagedown", "Next"},
                                                             {"insert", "Insert"},
                                                             {"plus", "plus"}};
    if (auto it = names.find(lower); it != names.end()) key = it->second;
  }
  if (XStringToKeysym(key.c_str()) == NoSymbol)
    return std::unexpected("unknown key " + parts.back() + " in " + std::string(text));
  out.key = key;
  return out;
}

std::string shortcut_display(std::string_view combination) {
  std::vector<std::string> parts;
  // A "+" key follows a "+" separator: "Control++".
  const bool plus_key = combination.ends_with("++");
  if (plus_key) combination.remove_suffix(2);
  std::string part;
  for (char c : combination) {
    if (c != '+') {
      part += c;
      continue;
    }
    if (!part.empty()) parts.push_back(std::exchange(part, {}));
  }
  if (!part.empty()) parts.push_back(part);
  if (plus_key) parts.emplace_back("+");
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"CommandOrControl", "Ctrl"}, {"CmdOrCtrl", "Ctrl"},   {"Control", "Ctrl"},
      {"ArrowUp", "\u2191"},        {"ArrowDown", "\u2193"}, {"ArrowLeft", "\u2190"},
      {"ArrowRight", "\u2192"}};
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '+';
    auto named =
        std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == p; });
    out += named != names.end() ? std::string(named->second) : p;
  }
  return out;
}

const WindowKey* window_key(std::string_view accelerator) {
  auto keys = parse_accelerator(accelerator);
  if (!keys) return nullptr;
  for (const auto& k : WINDOW_KEYS) {
    auto own = parse_accelerator(k.combination);
    if (own && own->modifiers == keys->modifiers && own->key == keys->key) return &k;
  }
  return nullptr;
}

std::string window_key_refusal(const WindowKey& key) {
  return fmt::format(
      "{} is Quill's own window key ({}), so it can't be a shortcut for every app. Pick another.",
      shortcut_display(key.combination), key.what);
}

namespace {

auto shortcuts_log() { return util::logger("shortcuts"); }

// A shortcut the component takes: one that parses and is none of the window's own keys.
std::expected<Accelerator, std::string> grabbable(std::string_view accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return parsed;
  if (const auto* own = window_key(accelerator)) return std::unexpected(window_key_refusal(*own));
  return parsed;
}

// How often a held shortcut's key is looked at: a hold whose key went out of sight is known
// within this much, and one that comes back into sight too, well before the key repeats.
constexpr std::chrono::milliseconds KEY_LOOK{150};

// The key's bit in a QueryKeymap answer (32 bytes, one bit a keycode).
bool key_is_down(const std::uint8_t* keys, xcb_keycode_t code) {
  return (keys[code / 8] >> (code % 8)) & 1;
}

// NumLock and CapsLock must not change what a shortcut is, so each grab comes in four.
constexpr std::uint16_t LOCK_VARIANTS[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                           XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Asks the server to send no release while a key repeats: XKB's detectable auto-repeat, a flag
// of this connection alone. False when the server has no XKB or does not take the flag.
bool ask_detectable_auto_repeat(xcb_connection_t* conn) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xkb_id);
  if (!ext || !ext->present) return false;
  xcb_generic_error_t* err = nullptr;
  auto* use = xcb_xkb_use_extension_reply(
      conn, xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), &err);
  const bool usable = use && use->supported;
  free(use);
  free(err);
  if (!usable) return false;
  constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  err = nullptr;
  auto* flags = xcb_xkb_per_client_flags_reply(
      conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), &err);
  const bool on = flags && (flags->supported & flag) && (flags->value & flag);
  free(flags);
  free(err);
  return on;
}

std::uint16_t x_modifiers(unsigned mods) {
  std::uint16_t out = 0;
  if (mods & MOD_SHIFT) out |= XCB_MOD_MASK_SHIFT;
  if (mods & MOD_CTRL) out |= XCB_MOD_MASK_CONTROL;
  if (mods & MOD_ALT) out |= XCB_MOD_MASK_1;
  if (mods & MOD_SUPER) out |= XCB_MOD_MASK_4;
  return out;
}

class X11GlobalShortcuts : public GlobalShortcuts {
 public:
  ~X11GlobalShortcuts() override { stop(); }

  std::expected<void, std::string> register_shortcut(std::string accelerator,
                                                     ShortcutHandler handler) override {
    auto parsed = grabbable(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto r = ensure_thread(); !r) return r;
    return request([&, parsed = *parsed]() -> std::expected<void, std::string> {
      if (grabs_.contains(accelerator))
        return std::unexpected(accelerator + " is already registered");
      auto code = keycode(parsed.key);
      if (!code) return std::unexpected("no key on this keyboard for " + accelerator);
      const std::uint16_t mods = x_modifiers(parsed.modifiers);
      for (auto lock : LOCK_VARIANTS) {
        auto cookie = xcb_grab_key_checked(conn_, 1, root_, mods | lock, *code, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* err = xcb_request_check(conn_, cookie)) {
          free(err);
          for (auto l : LOCK_VARIANTS) xcb_ungrab_key(conn_, *code, root_, mods | l);
          xcb_flush(conn_);
          return std::unexpected(accelerator + " is taken by another application");
        }
      }
      grabs_[accelerator] = Grab{*code, mods, std::move(handler), false, false};
      return {};
    });
  }

  std::expected<void, std::string> unregister(std::string_view accelerator) override {
    if (!conn_) return std::unexpected(std::string(accelerator) + " is not registered");
    return request([&]() -> std::expected<void, std::string> {
      auto it = grabs_.find(accelerator);
      if (it == grabs_.end())
        return std::unexpected(std::string(accelerator) + " is not registered");
      for (auto l : LOCK_VARIANTS)
        xcb_ungrab_key(conn_, it->second.code, root_, it->second.mods | l);
      xcb_flush(conn_);
      grabs_.erase(it);
      return {};
    });
  }

  bool is_registered(std::string_view accelerator) const override {
    std::lock_guard lock(names_mutex_);
    return names_.contains(std::string(accelerator));
  }

  void unregister_all() override {
    std::vector<std::string> all;
    {
      std::lock_guard lock(names_mutex_);
      all.assign(names_.begin(), names_.end());
    }
    for (const auto& a : all) (void)unregister(a);
  }

 private:
  struct Grab {
    xcb_keycode_t code;
    std::uint16_t mods;
    ShortcutHandler handler;
    bool down;
    // Held, but the server no longer has the key down: the keyboard went to a window Xwayland
    // doesn't hear, which says nothing of the release either.
    bool unseen = false;
  };
  using Job = std::function<void()>;

  std::expected<void, std::string> ensure_thread() {
    std::lock_guard lock(start_mutex_);
    if (conn_) return {};
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return std::unexpected("no X display for global shortcuts");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    detectable_repeat_ = ask_detectable_auto_repeat(conn);
    if (detectable_repeat_)
      shortcuts_log()->info(
          "shortcuts: a held key repeats without releases (XKB detectable auto-repeat)");
    else
      shortcuts_log()->info(
          "shortcuts: no XKB detectable auto-repeat; a release is dropped only when the press "
          "that repeats it is already queued");
    if (::pipe(wake_) != 0) {
      xcb_disconnect(conn);
      return std::unexpected("could not make the shortcut thread's wake pipe");
    }
    conn_ = conn;
    auto thread = util::spawn_thread("quill-shortcuts", 0, [this] { loop(); });
    if (!thread) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      return std::unexpected(thread.error());
    }
    thread_ = std::move(*thread);
    return {};
  }

  void stop() {
    if (!conn_) return;
    stopping_ = true;
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    xcb_disconnect(conn_);
    conn_ = nullptr;
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // Runs `fn` on the shortcut thread and waits for its result.
  std::expected<void, std::string> request(std::function<std::expected<void, std::string>()> fn) {
    auto [tx, rx] = util::make_oneshot<std::expected<void, std::string>>();
    auto slot = std::make_shared<decltype(tx)>(std::move(tx));
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back([this, fn = std::move(fn), slot] {
        auto r = fn();
        {
          std::lock_guard lock(names_mutex_);
          names_.clear();
          for (const auto& [name, g] : grabs_) names_.insert(name);
        }
        slot->send(std::move(r));
      });
    }
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    auto r = rx.wait();
    if (!r) return std::unexpected("the shortcut thread is gone");
    return std::move(*r);
  }

  std::optional<xcb_keycode_t> keycode(const std::string& key) {
    const KeySym sym = XStringToKeysym(key.c_str());
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const xcb_keycode_t min = setup->min_keycode, max = setup->max_keycode;
    auto cookie = xcb_get_keyboard_mapping(conn_, min, max - min + 1);
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(conn_, cookie, nullptr);
    if (!reply) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    std::optional<xcb_keycode_t> found;
    for (int code = min; code <= max && !found; ++code)
      for (int i = 0; i < per; ++i)
        if (syms[(code - min) * per + i] == sym) {
          found = static_cast<xcb_keycode_t>(code);
          break;
        }
    free(reply);
    return found;
  }

  Grab* match(xcb_keycode_t code, std::uint16_t state) {
    // The eight modifiers only: buttons held and, for an XKB client, the group sit above them.
    const std::uint16_t relevant = state & 0xff & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
    for (auto& [name, g] : grabs_)
      if (g.code == code && g.mods == relevant) return &g;
    // A release can come after a modifier already went up: match on the key alone then.
    return nullptr;
  }

  void fire(const std::string& name, Grab& g, ShortcutState state) {
    auto handler = g.handler;
    util::catch_and_log("shortcuts: a shortcut handler failed", [&] { handler(name, state); });
  }

  void handle(xcb_generic_event_t* ev) {
    const auto type = ev->response_type & ~0x80;
    if (type == XCB_KEY_PRESS) {
      auto* e = reinterpret_cast<xcb_key_press_event_t*>(ev);
      for (auto& [name, g] : grabs_) {
        if (&g != match(e->detail, e->state)) continue;
        // Auto-repeat; also the server's own repeat once the keyboard came back to an X11 window
        // with the key still down, which the last look saw. A press of a key out of sight since
        // that look is the user pressing it anew.
        if (g.down && !g.unseen) return;
        g.down = true;
        g.unseen = false;
        next_look_ = std::chrono::steady_clock::now() + KEY_LOOK;
        fire(name, g, ShortcutState::pressed);
        return;
      }
    } else if (type == XCB_KEY_RELEASE) {
      auto* e = reinterpret_cast<xcb_key_release_event_t*>(ev);
      // Without detectable auto-repeat the server sends a release and a press with the same
      // time for each repeat; both are dropped when the press is already in the queue.
      if (xcb_generic_event_t* next =
              detectable_repeat_ ? nullptr : xcb_poll_for_queued_event(conn_)) {
        auto* n = reinterpret_cast<xcb_key_press_event_t*>(next);
        if ((next->response_type & ~0x80) == XCB_KEY_PRESS && n->detail == e->detail &&
            n->time == e->time) {
          free(next);
          return;
        }
        pending_.push_back(next);
      }
      for (auto& [name, g] : grabs_) {
        if (g.code != e->detail || !g.down) continue;
        g.down = false;
        fire(name, g, ShortcutState::released);
        return;
      }
    }
  }

  void loop() {
    const int xfd = xcb_get_file_descriptor(conn_);
    while (!stopping_) {
      // Events read ahead while checking for auto-repeat come first.
      while (!pending_.empty()) {
        xcb_generic_event_t* ev = pending_.front();
        pending_.pop_front();
        handle(ev);
        free(ev);
      }
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        handle(ev);
        free(ev);
        while (!pending_.empty()) {
          xcb_generic_event_t* p = pending_.front();
          pending_.pop_front();
          handle(p);
          free(p);
        }
      }
      if (xcb_connection_has_error(conn_)) {
        shortcuts_log()->warn("shortcuts: the X connection was lost; global shortcuts are off");
        return;
      }
      std::deque<Job> jobs;
      {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      if (!jobs.empty()) continue;
      // While a shortcut is held its key is looked at every KEY_LOOK: under Xwayland the X side
      // hears nothing once the keyboard moves to a Wayland window, not even the release.
      const bool holding = std::any_of(grabs_.begin(), grabs_.end(),
                                       [](const auto& entry) { return entry.second.down; });
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int ready = ::poll(fds, 2, holding ? static_cast<int>(KEY_LOOK.count()) : -1);
      if (ready < 0) continue;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!::read(wake_[0], buf, sizeof buf);
      }
      if (holding && std::chrono::steady_clock::now() >= next_look_) {
        look_at_held_keys();
        next_look_ = std::chrono::steady_clock::now() + KEY_LOOK;
      }
    }
  }

  // A held shortcut whose key the server no longer has down went out of sight, and its release
  // won't come: the handler is told (KEY_OUT_OF_SIGHT, shell/desktop_shortcuts.h), and the hold
  // stays, so the server's repeat of a key still down when the keyboard comes back starts
  // nothing. One seen down again is in sight again; its release ends it as usual.
  void look_at_held_keys() {
    xcb_query_keymap_reply_t* keymap =
        xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
    if (!keymap) return;
    // An event read meanwhile (a release among them) is handled first: the loop takes it.
    if (xcb_generic_event_t* queued = xcb_poll_for_queued_event(conn_)) {
      pending_.push_back(queued);
      free(keymap);
      return;
    }
    for (auto& [name, g] : grabs_) {
      if (!g.down) continue;
      const bool down = key_is_down(keymap->keys, g.code);
      if (g.unseen && down) {
        g.unseen = false;
        shortcuts_log()->info("shortcuts: {} is in sight again, still held", name);
        continue;
      }
      if (g.unseen || down) continue;
      g.unseen = true;
      shortcuts_log()->info(
          "shortcuts: {} is out of sight while held (the keyboard went to a window Quill can't "
          "hear); its release won't come",
          name);
      // tapped: a press whose release Quill can't know.
      fire(name, g, ShortcutState::tapped);
    }
    free(keymap);
  }

  std::mutex start_mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  bool detectable_repeat_ = false;  // set before the shortcut thread starts
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  util::Thread thread_;
  std::mutex jobs_mutex_;
  std::deque<Job> jobs_;
  std::deque<xcb_generic_event_t*> pending_;
  std::chrono::steady_clock::time_point next_look_{};  // shortcut thread only
  std::map<std::string, Grab, std::less<>> grabs_;     // shortcut thread only
  mutable std::mutex names_mutex_;
  std::set<std::string> names_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts() {
  return std::make_shared<X11GlobalShortcuts>();
}

// ---------------------------------------------------------------------------------------------

std::expected<void, std::string> FakeGlobalShortcuts::register_shortcut(std::string accelerator,
                                                                        ShortcutHandler handler) {
  if (auto p = grabbable(accelerator); !p) return std::unexpected(p.error());
  std::lock_guard lock(mutex_);
  if (!handlers_.emplace(accelerator, std::move(handler)).second)
    return std::unexpected(accelerator + " is already registered");
  return {};
}

std::expected<void, std::string> FakeGlobalShortcuts::unregister(std::string_view accelerator) {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(accelerator);
  if (it == handlers_.end())
    return std::unexpected(std::string(accelerator) + " is not registered");
  handlers_.erase(it);
  down_.erase(std::string(accelerator));
  return {};
}

bool FakeGlobalShortcuts::is_registered(std::string_view accelerator) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(accelerator);
}

void FakeGlobalShortcuts::unregister_all() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
  down_.clear();
}

bool FakeGlobalShortcuts::press(std::string_view accelerator) {
  ShortcutHandler h;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return false;
    if (!down_.insert(std::string(accelerator)).second) return true;  // auto-repeat
    h = it->second;
  }
  h(accelerator, ShortcutState::pressed);
  return true;
}

bool FakeGlobalShortcuts::release(std::string_view accelerator) {
  ShortcutHandler h;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return false;
    if (!down_.erase(std::string(accelerator))) return true;
    h = it->second;
  }
  h(accelerator, ShortcutState::released);
  return true;
}

}  // namespace quill::shell
