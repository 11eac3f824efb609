// Global shortcuts in every session. Under X11 the grabs on the root window hear every
// application. Under Wayland they hear only X11 applications, so the same shortcuts are also
// bound where the desktop lets a program have them: the desktop's shortcut portal (press and
// release), or, on GNOME with the user's yes, GNOME's own custom shortcuts, which run
// `quill --shortcut <name>` on a press (a second launch hands it to the running Quill).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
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

#include <sys/types.h>

#include "shell/components.h"
#include "shell/key_rhythm.h"
#include "shell/portal.h"
#include "shell/session.h"
#include "util/thread.h"

typedef struct _GSettings GSettings;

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

// What a way can tell of a held shortcut beyond its press and release, to a handler that follows
// the hold (SessionShortcuts::follow_hold). Other handlers hear a tap's end as a release, and
// nothing of a hold gone out of hearing.
enum class HoldNews {
  tap,      // the press came up before the desktop's key repeat could show it held: a tap
  unheard,  // the hold's key went where Quill can't hear it: no release will come
};
using HoldNewsHandler = std::function<void(HoldNews)>;

// The X grab tells a held key it can no longer see (the keyboard went to a window Xwayland
// doesn't hear) as `tapped`: a press whose release Quill can't know. A handler of the grab's own
// takes it as the release it won't get; SessionShortcuts keeps the hold.
inline constexpr ShortcutState KEY_OUT_OF_SIGHT = ShortcutState::tapped;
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
  // The X grab can't see the key it holds any more: its hold goes on, and the next press, through
  // any way, is let through (it ends the hold). False when the grab holds no such key.
  bool lose_sight(const std::string& name);
  void forget(const std::string& name);

 private:
  struct Key {
    bool down = false;
    ShortcutFrom from = ShortcutFrom::x11;
    TimePoint at{};
    bool pressed_once = false;
    bool unseen = false;  // held, out of the grab's sight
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
  // From now on no bind() changes an entry: the program is ending, and the shortcuts it
  // unregisters on its way out stay in GNOME, where a press starts Quill again.
  static void keep_entries();

 private:
  std::filesystem::path program_;
  std::mutex mutex_;  // binds come from the threads that register shortcuts
  std::set<std::string> written_;  // the entries' paths this run set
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

// A launch of `quill --shortcut <name>` as the running Quill can see it before it hands its
// press over: GNOME starts one at each press and key repeat, and each takes a while to start (a
// quarter of a second, much more when many start at once), so its own start is the press's time.
struct LaunchedPress {
  pid_t pid = 0;
  std::chrono::steady_clock::time_point started{};
};
// When process `pid` started, on the steady clock, from /proc; none when it can't be read.
std::optional<std::chrono::steady_clock::time_point> process_started(pid_t pid);
// The running launches of `program --shortcut <name>` of this user, from /proc.
std::vector<LaunchedPress> running_launches(const std::filesystem::path& program,
                                            const std::string& name);

// The product's global shortcuts: the X11 grabs, and in a Wayland session the desktop's ways
// beside them, each press let through once. Presses told by commands alone (GNOME's custom
// shortcuts) are read as a held key by the keyboard's rhythm (shell::PressReading).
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
    // The keyboard's rhythm as it is now, for presses told by commands; GNOME's settings when
    // unset.
    std::function<RepeatRhythm()> rhythm;
    // The launches of `program --shortcut <name>` running now, for the presses they carry before
    // they are handed over; read from /proc when unset (none without a program).
    std::function<std::vector<LaunchedPress>(const std::string& name)> launches;
  };
  explicit SessionShortcuts(Ways ways);
  ~SessionShortcuts() override;

  std::expected<void, std::string> register_shortcut(std::string accelerator,
                                                     ShortcutHandler handler) override;
  std::expected<void, std::string> unregister(std::string_view accelerator) override;
  bool is_registered(std::string_view accelerator) const override;
  void unregister_all() override;

  // `quill --shortcut <name>` from a later launch: a press, again at each key repeat while the
  // key is held, with no release to follow; `at` is the key event's time where the launch knows
  // it. Read by the keyboard's rhythm: the first press goes down at once, repeats hold it, and it
  // comes up once they stop (as a tap when none came); with key repeat off each press is
  // `tapped`. False when no registered shortcut has that name.
  bool command_press(std::string_view name,
                     std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);
  // A later launch's arguments as the single-instance listener took them from process `peer`,
  // before it answered: for `--shortcut <name>` the launch still runs, and its start is the
  // press's time, which command_press() takes for the press that launch hands over (GNOME's
  // first press: the launch has ended by the time its press is handled).
  void note_hand_over(const std::vector<std::string>& args, pid_t peer);
  // `news` hears what a way tells of the registered shortcut's holds beyond press and release:
  // a tap (instead of its release) and a hold gone out of hearing.
  void follow_hold(std::string_view accelerator, HoldNewsHandler news);
  // The user's yes (or no) to GNOME's custom shortcuts; an error when this desktop has none.
  std::expected<void, std::string> use_gnome_shortcuts(bool on);
  bool gnome_shortcuts_on() const;

  const std::shared_ptr<DesktopSession>& session() const { return ways_.session; }

 private:
  struct Entry {
    Accelerator keys;
    ShortcutHandler handler;
    HoldNewsHandler news;
  };
  // A shortcut's presses through commands, read as a key.
  struct CommandKey {
    explicit CommandKey(PressReading::RhythmSource rhythm) : reading(std::move(rhythm)) {}
    PressReading reading;
    std::set<pid_t> counted;  // launches whose press the reading has
    // Launches counted before they were handed over, by when they were seen: their hand-over is
    // no press of its own.
    std::deque<std::chrono::steady_clock::time_point> unarrived;
  };
  void deliver(const std::string& name, ShortcutState state, ShortcutFrom from,
               std::optional<HoldNews> news = std::nullopt);
  void tell(const std::string& name, PressReading::Told told);
  // The presses of launches not counted yet; under the lock.
  std::vector<PressReading::Told> count_launches(CommandKey& key,
                                                 const std::vector<LaunchedPress>& running,
                                                 std::chrono::steady_clock::time_point now);
  std::vector<LaunchedPress> launches_of(const std::string& name) const;
  RepeatRhythm rhythm_now() const;
  void rhythm_loop();
  void rebind();
  void portal_ready(bool available);
  void settle_way();
  // Keeps the session's key-repeat fact as GNOME's keyboard settings have it.
  void follow_key_repeat();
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
  std::map<std::string, CommandKey, std::less<>> command_keys_;  // by name
  // Launches that handed a press over, by name, in the order their presses come.
  std::map<std::string, std::deque<LaunchedPress>, std::less<>> handing_over_;
  // Looks at the command presses' rhythm when a hold may have ended.
  std::condition_variable rhythm_wake_;
  bool stopping_ = false;
  util::Thread rhythm_thread_;
  GSettings* keyboard_ = nullptr;  // followed for key repeat while GNOME's shortcuts are on
};

// The component for this session: SessionShortcuts over the X11 grabs.
std::shared_ptr<GlobalShortcuts> make_session_shortcuts(std::shared_ptr<DesktopSession> session,
                                                        std::filesystem::path program);

// Text a page or a sheet can show for why hold-to-dictate works as press-to-start here: GNOME
// tells a held key only by its key repeat.
inline constexpr std::string_view PRESS_ONLY_SENTENCE =
    "GNOME tells Quill a shortcut is held only by its key repeat, which is off, so dictation "
    "starts at a press and stops at the next.";

}  // namespace quill::shell
