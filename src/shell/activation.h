// A later launch's leave to bring Quill's windows to the front.
//
// A window manager that keeps other programs from taking the focus (mutter, and so GNOME) moves
// an X11 window to the front only for a request whose time is not older than the user's last key
// or click anywhere; a Wayland window's keys count too, and Quill's X11 windows never hear those.
// A launch (a second `quill`, `quill --shortcut` that GNOME ran for a key, a link opened) is the
// user's doing of a moment ago: the desktop may have handed it an activation token
// (XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID), with which the desktop itself knows the launch and
// its time. The launch hands the token to the running Quill with its arguments
// (single_instance.cpp), which keeps it here; the first window that comes forward with the focus
// within ACTIVATION_WAIT takes it (gtk_shell.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quill::shell {

class App;

// A token is a short run of printable ASCII without spaces: the desktop's startup sequence id.
inline constexpr std::size_t MAX_ACTIVATION_TOKEN = 1024;
// Why `token` can't be one (empty, too long, a byte outside printable ASCII); none when it can.
std::optional<std::string> token_refusal(std::string_view token);

// The token of the environment as it is now: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID;
// empty when neither holds one.
std::string environment_token();
// This launch's token: environment_token() as first found, and kept. GTK takes
// DESKTOP_STARTUP_ID out of the environment when it starts, so the single-instance component asks
// for it as it is made, before GTK.
std::string launch_token();

// How long a launch's leave waits for a window to come forward with it: a shortcut's press first
// goes to the page, which may build the window it shows (the quick to-do box) or work a moment
// before it opens one (the first meeting's set-up).
inline constexpr std::chrono::seconds ACTIVATION_WAIT{10};

struct Activation {
  std::string token;  // the desktop's token, or empty: the launch came with none
  std::chrono::steady_clock::time_point at;  // when the launch reached the running Quill
};

// The last launch's leave, kept in the application's registry.
class Activations {
 public:
  // A launch that came at `at`, with `token` (empty when it brought none or one that isn't a
  // token). A newer launch's leave replaces an older one.
  void offer(std::string token, std::chrono::steady_clock::time_point at);
  // The leave, while it is younger than ACTIVATION_WAIT at `now`.
  std::optional<Activation> peek(std::chrono::steady_clock::time_point now) const;
  // The same, taken: the next window asking gets none.
  std::optional<Activation> take(std::chrono::steady_clock::time_point now);

 private:
  mutable std::mutex mutex_;
  std::optional<Activation> pending_;
};

// The application's Activations, made on first use.
std::shared_ptr<Activations> activations(App& app);

}  // namespace quill::shell
