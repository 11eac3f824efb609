// Global shortcuts in every session. Under X11 the grabs on the root window hear every
// application. Under Wayland they hear only X11 applications, so the same shortcuts are also
// bound where the desktop lets a program have them: the desktop's shortcut portal (press and
// release), or, on GNOME with the user's yes, GNOME's own custom shortcuts, which run
// `quill --shortcut <name>` on a press (a second launch hands it to the running Quill).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/components.h"
#include "shell/portal.h"
#include "shell/session.h"

namespace quill::shell {

// The argument of a launch that stands for a shortcut press: `quill --shortcut <name>`.
inline constexpr std::string_view SHORTCUT_ARG = "--shortcut";
// The setting that holds the user's yes to GNOME's custom shortcuts.
inline constexpr std::string_view GNOME_SHORTCUTS_SETTING = "gnomeShortcuts";

// A shortcut's name outside Quill (the portal's id, the word after --shortcut): its keys in one
// spelling, modifiers in a fixed order ("ctrl+shift+space"), so any spelling of the same keys
// names the same shortcut.
std::string shortcut_name(const Accelerator& keys);
// The portal's trigger text ("CTRL+SHIFT+space") and GNOME's binding ("<Control><Shift>space").
std::string portal_trigger(const Accelerator& keys);
std::string gnome_binding(const Accelerator& keys);
// A key the desktop may take for Quill from every application: one with a modifier, or a
// function key. A bare key (Escape, a letter) bound desktop-wide would be lost to every program.
bool desktop_wide(const Accelerator& keys);

// Which way a press or release came.
enum class ShortcutFrom { x11, portal, command };

// Lets each press through once. A shortcut held in an X11 window can also reach Quill through
// the desktop (the portal hears it too, or GNOME runs its command), so a press from a second way
// while the first holds the key, or a press-only one and a press of another way within
// SAME_PRESS of each other, are the same press: the second is dropped. A release counts only
// from the way whose press counted.
class PressGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The same press heard twice comes well inside this.
  static constexpr std::chrono::milliseconds SAME_PRESS{400};

  // What to hand on for this event, or nothing.
  std::optional<ShortcutState> take(const std::string& name, ShortcutState state, ShortcutFrom from,
                                    TimePoint now);
  void forget(const std::string& name);

 private:
  struct Key {
    bool down = false;
    ShortcutFrom from = ShortcutFrom::x11;
    TimePoint at{};
    bool pressed_once = false;
  };
  std::map<std::string, Key, std::less<>> keys_;
};

// A way the desktop binds shortcuts for Quill. bind() gets the whole set each time it changes.
class DesktopBinder {
 public:
  struct Binding {
    std::string name;         // shortcut_name
    std::string accelerator;  // as registered
    Accelerator keys;
  };
  // Presses and releases of a bound shortcut, by name.
  using Delivery = std::function<void(const std::string& name, ShortcutState state)>;
  virtual ~DesktopBinder() = default;
  virtual void bind(const std::vector<Binding>& bindings) = 0;
  // Escape from every application while `on` (a dictation runs), given back to the applications
  // when it goes off; a way that can't give it back leaves it to the X grab.
  virtual void claim_escape(bool on) { (void)on; }
};

// GNOME's custom shortcuts (the media-keys plugin of its settings daemon): one entry per
// shortcut under Quill's own paths, running `<program> --shortcut <name>`. Entries of the user's
// own are never touched.
class GnomeCustomShortcuts : public DesktopBinder {
 public:
  explicit GnomeCustomShortcuts(std::filesystem::path program) : program_(std::move(program)) {}
  // Whether this system has GNOME's schema for custom shortcuts.
  static bool available();
  void bind(const std::vector<Binding>& bindings) override;
  // Removes every entry Quill added (also those of an earlier run with other keys).
  static void remove_all();
  // Removes the entries whose command starts a program `ours` says yes to (an uninstall takes
  // those of its own copy and of copies gone); returns how many went.
  static std::size_t remove_if(const std::function<bool(const std::filesystem::path&)>& ours);
  // Quill's entries as GNOME holds them: name -> (binding, command).
  static std::map<std::string, std::pair<std::string, std::string>> entries();

 private:
  std::filesystem::path program_;
};

// The application id Escape is bound under while a dictation runs: the portal keeps one set of
// shortcuts per id, the last one the user approved, so Escape in the main set would be taken from
// every application for good, and a set that gains and loses it would ask the user each time.
// Under an id of its own Escape is approved once and bound again for each dictation without a
// question. Its desktop entry comes with the main one (scripts/install-desktop-entry).
inline constexpr std::string_view ESCAPE_APP_SUFFIX = ".cancel";

// The shortcut portal (org.freedesktop.portal.GlobalShortcuts), each application id on a thread
// and connection of its own. A bind counts as done by what the desktop gave: GNOME answers every
// bind with "other" (2), with the shortcuts in the results when the user approved and none when
// not. Presses repeat while a key is held where the desktop repeats them (GNOME), and a hold
// whose release never comes (GNOME sends none when a modifier goes up first) ends once the
// repeats stop for longer than the keyboard's rhythm allows (shell/key_rhythm.h).
class PortalShortcuts : public DesktopBinder {
 public:
  struct Reports {
    std::function<void(bool available)> ready;  // once: whether the desktop implements it
    // The keys the desktop assigned, in its own words, by accelerator.
    std::function<void(std::vector<std::pair<std::string, std::string>>)> triggers;
    // After each bind of the set: whether the desktop bound it.
    std::function<void(bool bound)> bound;
    // Once the desktop answered about Escape's own id: whether the user let Quill have it.
    std::function<void(bool approved)> escape;
  };
  struct Options {
    std::string app_id = portal::APP_ID;
    std::string escape_app_id = std::string(portal::APP_ID) + std::string(ESCAPE_APP_SUFFIX);
    // Whether the desktop is known to repeat presses of a held key (GNOME): the first hold of a
    // run may then end by the rhythm too. Elsewhere that is learnt from the first repeat seen.
    bool desktop_repeats = false;
  };
  PortalShortcuts(Delivery delivery, Reports reports, Options options);
  ~PortalShortcuts() override;
  void bind(const std::vector<Binding>& bindings) override;
  void claim_escape(bool on) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The product's global shortcuts: the X11 grabs, and in a Wayland session the desktop's ways
// beside them, each press let through once.
class SessionShortcuts : public GlobalShortcuts {
 public:
  struct Ways {
    std::shared_ptr<GlobalShortcuts> x11;     // the grabs (also the fake in tests)
    std::shared_ptr<DesktopSession> session;  // where the ways in force are kept
    bool use_portal = false;                  // a Wayland session: ask the portal
    std::filesystem::path program;            // what GNOME's shortcuts run
    // For tests: the portal (or any binder) in place of the real one.
    std::function<std::unique_ptr<DesktopBinder>(DesktopBinder::Delivery, PortalShortcuts::Reports)>
        make_portal;
  };
  explicit SessionShortcuts(Ways ways);
  ~SessionShortcuts() override;

  std::expected<void, std::string> register_shortcut(std::string accelerator,
                                                     ShortcutHandler handler) override;
  std::expected<void, std::string> unregister(std::string_view accelerator) override;
  bool is_registered(std::string_view accelerator) const override;
  void unregister_all() override;

  // `quill --shortcut <name>` from a later launch: a press with no release to follow.
  // False when no registered shortcut has that name.
  bool command_press(std::string_view name);
  // The user's yes (or no) to GNOME's custom shortcuts; an error when this desktop has none.
  std::expected<void, std::string> use_gnome_shortcuts(bool on);
  bool gnome_shortcuts_on() const;

  const std::shared_ptr<DesktopSession>& session() const { return ways_.session; }

 private:
  struct Entry {
    Accelerator keys;
    ShortcutHandler handler;
  };
  void deliver(const std::string& name, ShortcutState state, ShortcutFrom from);
  void rebind();
  void portal_ready(bool available);
  void settle_way();
  // Escape is the one bare key the desktop may take, and only while it is registered (a
  // dictation runs): under an id of its own (ESCAPE_APP_SUFFIX).
  static bool is_escape(const Accelerator& keys);

  Ways ways_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // by accelerator
  PressGate gate_;
  std::unique_ptr<DesktopBinder> portal_;
  std::unique_ptr<GnomeCustomShortcuts> gnome_;
  std::optional<bool> portal_available_;  // none until the portal answered
};

// The component for this session: SessionShortcuts over the X11 grabs.
std::shared_ptr<GlobalShortcuts> make_session_shortcuts(std::shared_ptr<DesktopSession> session,
                                                        std::filesystem::path program);

// Text a page or a sheet can show for why hold-to-dictate works as press-to-start here.
inline constexpr std::string_view PRESS_ONLY_SENTENCE =
    "GNOME tells Quill only that a shortcut was pressed, not when it is let go, so hold to "
    "dictate works as press to start and press again to stop.";

}  // namespace quill::shell
