// A Wayland session for tests: GNOME's compositor (mutter) headless with Xwayland, in a private
// session bus and runtime folder; keys as a keyboard's through mutter's own remote-desktop
// interface; and the real xdg-desktop-portal with a test back end for the desktop's answers.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "util/json.h"

typedef struct _GDBusConnection GDBusConnection;

namespace quill::test {

struct WaylandOptions {
  int width = 1280;
  int height = 800;
  // The AT-SPI accessibility bus in the session (which application has the focus).
  bool accessibility = true;
};

// Starts a session bus, then `mutter --headless --wayland --virtual-monitor WxH`, waits for its
// Wayland display and Xwayland, and points this process at them: XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, XDG_SESSION_TYPE=wayland and
// XDG_CURRENT_DESKTOP=GNOME (GDK_BACKEND is unset: each program picks its own).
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
  std::string runtime_;
  std::string wayland_, x_;
  pid_t dbus_ = -1;
  pid_t mutter_ = -1;  // leader of its own group: Xwayland and the command end with it
  pid_t a11y_ = -1;
};

// The process-wide Wayland session of a test program, started on first use (and stopped at
// exit); a failure to start is a skip reason the caller reports.
std::expected<WaylandDesktop*, std::string> shared_wayland_desktop(WaylandOptions options = {});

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

 private:
  TestPortal() = default;
  std::string folder_;
  pid_t backend_ = -1;
  pid_t portal_ = -1;
  int to_backend_ = -1;
  int from_backend_ = -1;
  std::string pending_;
};

}  // namespace quill::test
