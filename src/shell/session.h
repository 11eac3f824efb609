// The desktop session Quill runs in, and which way it takes there for each of shortcuts, text
// insertion and its own windows. An X11 session lets one program hear keys everywhere and press
// keys into any window; a Wayland session does neither, so there Quill leans on what the desktop
// offers (its portals, GNOME's own custom shortcuts) and says plainly what is left out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quill::shell {

enum class SessionType { x11, wayland, other };

struct SessionFacts {
  SessionType type = SessionType::other;
  std::string session_type;     // XDG_SESSION_TYPE as set, "" when unset
  std::string desktop;          // XDG_CURRENT_DESKTOP as set ("ubuntu:GNOME", "KDE"), "" unset
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string x_display;        // DISPLAY: Xwayland's in a Wayland session
  std::string gdk_backend;      // GDK_BACKEND as the user set it, before Quill looked

  bool wayland() const { return type == SessionType::wayland; }
  // One of the names in XDG_CURRENT_DESKTOP's colon-separated list, case-blind.
  bool desktop_is(std::string_view name) const;
};

using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// A Wayland session is one that says so (XDG_SESSION_TYPE) or, when that is unset (a session
// started by hand), one with a Wayland display.
SessionFacts read_session(const EnvReader& env = process_env);

// The GDK back end Quill's windows should use: "x11" in a Wayland session with Xwayland there,
// so the voice bar and the overlays keep their place, stay above other windows and never take
// the keyboard (a Wayland client can do none of these); none otherwise, and never against a
// GDK_BACKEND the user set.
std::optional<std::string> preferred_gdk_backend(const SessionFacts& facts);

// Sets GDK_BACKEND for this process (and so for the web views' processes it starts) when
// preferred_gdk_backend asks for it. Must run before GTK starts and before any thread.
SessionFacts choose_window_backend();

// Which way each thing goes in this session.
enum class ShortcutWay {
  x11_grabs,      // an X11 session: every application
  portal,         // the desktop's shortcut portal: every application, press and release
  gnome_custom,   // GNOME's own custom shortcuts: every application, presses (a held key repeats)
  x11_apps_only,  // a Wayland session with nothing better: only while an X11 window has focus
};
enum class InsertionWay {
  x11_paste,        // the paste key pressed through XTest
  portal_keyboard,  // the paste key pressed through the desktop's remote-desktop keyboard
  clipboard_only,   // the text is left on the clipboard and the voice bar says so
};
enum class WindowWay { x11, xwayland, wayland };

std::string_view way_name(ShortcutWay way);
std::string_view way_name(InsertionWay way);
std::string_view way_name(WindowWay way);

// The session and the ways in force, shared by the shortcut component, dictation and the
// interface ("get_desktop_session" and the "desktop-session" event carry its JSON).
class DesktopSession {
 public:
  explicit DesktopSession(SessionFacts facts);

  SessionFacts facts() const;
  ShortcutWay shortcuts() const;
  InsertionWay insertion() const;
  WindowWay windows() const;
  // Whether GNOME's custom shortcuts can be offered: a GNOME Wayland session without the portal.
  bool gnome_custom_possible() const;
  // Whether the desktop's portal bound Quill's shortcuts: the user added them in its dialog
  // (false before the answer, after a refusal and where there is no portal).
  bool portal_bound() const;
  // Whether the user let the portal give Quill Escape while a dictation runs (its own
  // application id, asked once after the set).
  bool portal_escape() const;

  void set_shortcuts(ShortcutWay way);
  void set_insertion(InsertionWay way);
  void set_gnome_custom_possible(bool possible);
  void set_portal_bound(bool bound);
  void set_portal_escape(bool approved);
  // Whether the keyboard repeats a held key (GNOME's setting): GNOME's own custom shortcuts tell a
  // hold only by the repeats, so without them a hold can't be told from a press.
  void set_key_repeat(bool repeats);
  bool key_repeat() const;
  // Shortcuts the desktop bound in its own words ("Ctrl+Shift+Space" or "Press Ctrl and Space"),
  // by accelerator; empty when the desktop said nothing.
  void set_desktop_triggers(std::vector<std::pair<std::string, std::string>> triggers);

  // "session: wayland (GNOME), shortcuts x11-apps-only, insertion portal-keyboard, windows
  // xwayland"
  std::string log_line() const;
  util::Json to_json() const;

  // Called (outside the lock) with the new JSON after each change that changes it.
  void on_change(std::function<void(const util::Json&)> listener);

 private:
  void changed(std::unique_lock<std::mutex>& lock, const util::Json& before);
  // Applies `change` under the lock and tells the listeners when the facts it shows changed.
  template <class F>
  void update(F&& change) {
    std::unique_lock lock(mutex_);
    const auto before = json_locked();
    change();
    changed(lock, before);
  }
  util::Json json_locked() const;

  mutable std::mutex mutex_;
  SessionFacts facts_;
  ShortcutWay shortcuts_;
  InsertionWay insertion_;
  WindowWay windows_;
  bool gnome_custom_possible_ = false;
  bool portal_bound_ = false;
  bool portal_escape_ = false;
  bool key_repeat_ = true;
  bool keyboard_allowed_ = false;  // a paste went through the desktop's keyboard
  std::vector<std::pair<std::string, std::string>> triggers_;
  std::vector<std::function<void(const util::Json&)>> listeners_;
};

inline constexpr std::string_view DESKTOP_SESSION_EVENT = "desktop-session";

// The session of this process: the one choose_window_backend read at start (so GDK_BACKEND as
// the user had it), else read now.
std::shared_ptr<DesktopSession> process_session();

}  // namespace quill::shell
