// The X11 side of the native layer: one process-wide XCB connection for short queries (active
// window, window properties, process ids, activation), serialised by its own lock. XCB reports
// errors per request, so a window that vanishes between two calls never reaches an error
// handler of GTK's Xlib connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <xcb/xcb.h>

namespace quill::native::x11 {

// The locked connection handed to the functions below.
class Session {
 public:
  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return root_; }

  xcb_atom_t atom(std::string_view name);
  // A property's raw value (at most `max_bytes`), with its type in `type` when given; none when
  // the window or property is missing.
  std::optional<std::string> property(xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY,
                                      xcb_atom_t* actual_type = nullptr,
                                      std::uint32_t max_bytes = 1 << 20);
  std::optional<std::string> property(xcb_window_t window, std::string_view property,
                                      std::string_view type);
  std::vector<std::uint32_t> cardinals(xcb_window_t window, std::string_view property,
                                       std::string_view type);

  // The window manager's check window, when an EWMH window manager runs.
  bool window_manager_running();
  // Whether the running window manager lists `hint` in _NET_SUPPORTED.
  bool wm_supports(std::string_view hint);

  // The application window that has the focus: _NET_ACTIVE_WINDOW under a window manager,
  // otherwise the window holding the input focus (climbed up to the window carrying the
  // client properties). 0 when none.
  xcb_window_t active_window();
  // _NET_WM_PID of a window; 0 when it has none.
  pid_t window_pid(xcb_window_t window);
  // The application windows, bottom to top.
  std::vector<xcb_window_t> client_windows();
  // The topmost application window of a process; 0 when none.
  xcb_window_t top_window_of(pid_t pid);
  // Asks the window manager to activate `window` (as a pager would); without one, gives it the
  // input focus and raises it.
  void activate(xcb_window_t window);

  // The WM_CLASS class (second string) and _GTK_APPLICATION_ID of a window.
  std::optional<std::string> wm_class(xcb_window_t window);
  // The WM_CLASS instance name (first string).
  std::optional<std::string> wm_instance(xcb_window_t window);
  std::optional<std::string> gtk_application_id(xcb_window_t window);

  // Server round trip: every event caused by earlier requests (of any client) is queued after it.
  void sync();

 private:
  friend bool with_session(const std::function<void(Session&)>& fn);
  xcb_window_t climb_to_client(xcb_window_t window);

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

// Runs `fn` with the process-wide session under its lock; false (and `fn` not run) when no X
// display can be reached. A broken connection is opened again on the next call.
bool with_session(const std::function<void(Session&)>& fn);

// Count owner changes of CLIPBOARD and of PRIMARY through XFixes on the session's connection,
// from the first call of either on.
std::int64_t clipboard_owner_changes();
std::int64_t primary_owner_changes();

// True when `pid` is `ancestor` or one of its first few descendants (web content of an
// application runs in child processes, sometimes behind a sandbox helper).
bool same_application(pid_t pid, pid_t ancestor);

// The process's command name from /proc; empty when unreadable.
std::string process_name(pid_t pid);

}  // namespace quill::native::x11
