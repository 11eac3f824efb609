// A Wayland session for tests: GNOME's compositor (mutter) headless with Xwayland, in a private
// session bus and runtime folder, or GNOME's whole shell (gnome-shell 43 or 48) with the desktop's own
// portals; keys as a keyboard's through mutter's own remote-desktop interface; and the real
// xdg-desktop-portal with a test back end for the desktop's answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/json.h"

typedef struct _GDBusConnection GDBusConnection;

namespace quill::test {

struct WaylandOptions {
  int width = 1280;
  int height = 800;
  // The AT-SPI accessibility bus in the session (which application has the focus; the desktop's
  // dialogs).
  bool accessibility = true;
  // gnome-shell in place of bare mutter: GNOME's session as a user has it, with xdg-desktop-portal
  // and GNOME's back end for it (xdg-desktop-portal-gnome, whose shortcut dialog is
  // gnome-control-center's), each started by D-Bus when first asked for, as in a login. See
  // gnome_shell_missing() for what it needs.
  bool gnome_shell = false;
  // With gnome_shell: the program Quill's desktop entries name (scripts/install-desktop-entry puts
  // them in this process's XDG_DATA_HOME, where the portal's registry looks for them); this test
  // program when empty.
  std::string program;
  // The keyboard repeats a held key, as GNOME ships. Off for tests that type text through the
  // compositor: on a busy machine a key's release can come after the repeat delay, and the key
  // lands again.
  bool key_repeat = true;
};

// Why a gnome-shell session can't start here (gnome-shell, xdg-desktop-portal or GNOME's back
// end for it not installed); none when it can. Debian 12's gnome-shell 43 and Debian 13's 48 both
// can.
std::optional<std::string> gnome_shell_missing();
// Why GNOME's shortcut portal isn't there (gnome-shell older than 48, as Debian 12's 43, or
// gnome-control-center's shortcut dialog not installed); none when it is.
std::optional<std::string> shortcut_portal_missing();

// Starts a session bus, then `mutter --headless --wayland --virtual-monitor WxH`, waits for its
// Wayland display and Xwayland, and points this process at them: XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, XDG_SESSION_TYPE=wayland and
// XDG_CURRENT_DESKTOP=GNOME (GDK_BACKEND is unset: each program picks its own).
//
// With gnome_shell, `gnome-shell --headless --wayland --virtual-monitor WxH` instead, after what
// it needs that a login would give: a system bus (an empty bus stands in: the shell ends at start
// without one, and needs nothing on it), /tmp/.X11-unix writable for everyone (Xwayland refuses
// one that isn't), no hot corner (a pointer at the top left would open the overview), no
// notification about the missing screen lock, and Quill's desktop entries. It waits for the shell
// to say it started, then leaves the overview the shell starts in (keys there go to its search
// and no shortcut fires). Everything the session started ends with it, the services D-Bus started
// for it and the sockets Xwayland left in /tmp included.
class WaylandDesktop {
 public:
  static std::expected<std::unique_ptr<WaylandDesktop>, std::string> start(WaylandOptions options);
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  const std::string& wayland_display() const { return wayland_; }
  const std::string& x_display() const { return x_; }
  // What mutter wrote on its standard error so far, for a failure's message.
  std::string compositor_log() const;

 private:
  WaylandDesktop() = default;
  std::expected<void, std::string> start_mutter(const WaylandOptions& options);
  std::expected<void, std::string> start_gnome_shell(const WaylandOptions& options);
  void end_leftovers();

  std::string runtime_;
  std::string wayland_, x_;
  std::string services_x_;  // gnome-shell's second X display, for its own services
  std::string log_file_;
  pid_t dbus_ = -1;
  pid_t system_dbus_ = -1;
  pid_t mutter_ = -1;  // leader of its own group: Xwayland and the command end with it
  pid_t a11y_ = -1;
  bool gnome_shell_ = false;
  bool made_x11_folder_ = false;
  int x11_folder_ = -1;  // /tmp/.X11-unix, held shared while the session runs
};

// The process-wide Wayland session of a test program, started on first use (and stopped at
// exit); a failure to start is a skip reason the caller reports. One kind of session a process:
// mutter's, or gnome-shell's when the first call asks for it.
std::expected<WaylandDesktop*, std::string> shared_wayland_desktop(WaylandOptions options = {});

class CompositorInput;
// The process-wide session of `options` (shared_wayland_desktop) and keys and a pointer into it:
// what a test suite under a Wayland session starts with.
std::expected<std::unique_ptr<CompositorInput>, std::string> wayland_input(WaylandOptions options = {});

// Runs scripts/install-desktop-entry for `program` into this process's XDG_DATA_HOME: Quill's
// desktop entries, by which the portal's registry knows its application ids.
std::expected<void, std::string> install_desktop_entries(const std::string& program);

// A window of the session's applications as AT-SPI tells it, asked afresh each time (a cached
// view never learns of a new application): its accessible's bus name and path, and whether it is
// the active one (has the keyboard). None while no window but `skip` has `title`.
struct AccessibleWindow {
  std::string id;
  bool active = false;
};
std::optional<AccessibleWindow> accessible_window(const std::string& title,
                                                  const std::string& skip = {});

// Keys and the pointer as a device's, through org.gnome.Mutter.RemoteDesktop: they go where a
// keyboard's would, whichever window, Wayland or X11, has the focus.
class CompositorInput {
 public:
  static std::expected<std::unique_ptr<CompositorInput>, std::string> start();
  ~CompositorInput();
  CompositorInput(const CompositorInput&) = delete;
  CompositorInput& operator=(const CompositorInput&) = delete;

  bool key(std::uint32_t keysym, bool down);
  // Presses the keys in order and releases them in the reverse order.
  bool chord(std::initializer_list<std::uint32_t> keysyms);
  bool pointer_move(double dx, double dy);
  bool button(int button, bool down);
  // A key pressed and let go.
  bool tap(std::uint32_t keysym);

  // Adds the shortcuts in GNOME's "Add Keyboard Shortcuts" dialog as a user does with the
  // keyboard: once it is up, a Shift tap gives it the keyboard (the first key it gets does only
  // that), Shift+Tab goes from the first row to Add, Return presses it. `skip`: a dialog approved
  // before (its id), perhaps still on its way out. Gives the id of the one approved.
  std::expected<std::string, std::string> approve_shortcuts_dialog(
      const std::string& skip = {}, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  CompositorInput() = default;
  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

// The real xdg-desktop-portal on this process's session bus with the test back end
// (quill_portal_backend) as the desktop's implementation of the shortcut portal and the
// remote-desktop keyboard, found through a private portals folder.
class TestPortal {
 public:
  // Quill's desktop entries go into XDG_DATA_HOME first, as a portal with a registry needs them.
  static std::expected<std::unique_ptr<TestPortal>, std::string> start();
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  // One command to the back end ({"cmd":"press","id":...}, {"cmd":"grant"} ...).
  void send(const util::Json& command);
  // The next line of the back end that has `key`, waiting up to `limit`; lines before it are
  // dropped.
  std::optional<util::Json> wait_for(const std::string& key,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the next line `accept` likes, as above.
  template <class F>
  std::optional<util::Json> wait_until(F accept,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto line = next_line(deadline))
      if (accept(*line)) return line;
    return std::nullopt;
  }
  // Every line the back end wrote that was read so far, dropped ones included.
  const std::vector<util::Json>& history() const { return history_; }

 private:
  TestPortal() = default;
  std::optional<util::Json> next_line(std::chrono::steady_clock::time_point deadline);
  std::string folder_;
  pid_t backend_ = -1;
  pid_t portal_ = -1;
  int to_backend_ = -1;
  int from_backend_ = -1;
  std::string pending_;
  std::vector<util::Json> history_;
};

}  // namespace quill::test
