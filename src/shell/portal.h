// What every client of the desktop's portals (org.freedesktop.portal.Desktop) needs: a thread
// of its own with its own GLib main context, so answers that wait for the user at a consent
// dialog never hold up GTK's loop or the caller, and the Request/Response round trip.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quill/build_settings.h"
#include "util/thread.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace quill::shell::portal {

inline constexpr const char* NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* PATH = "/org/freedesktop/portal/desktop";
// Who Quill is to the portals: its bundle identifier, the name of its desktop entry.
inline constexpr const char* APP_ID = build::BUNDLE_ID;

// The answer of a request: 0 granted, 1 cancelled by the user, 2 anything else; the results
// (null when none came) are borrowed for the call.
using Done = std::function<void(std::uint32_t code, GVariant* results)>;

// Runs a loop on a thread of its own; posted work runs there in order. The thread has a session
// bus connection of its own, made on that thread before the first post runs, and says on it
// first who it is: a portal knows a program that runs outside a sandbox only by what it
// registers (org.freedesktop.host.portal.Registry) before any other portal call on that
// connection, and GNOME's refuses shortcuts to a program it can't name. One connection has one
// application id, so a second id needs a thread (and connection) of its own. A portal without
// the registry (xdg-desktop-portal before 1.19, Debian 12's 1.16) is used all the same.
class Thread {
 public:
  // `app_id` needs its desktop entry (<app_id>.desktop where the desktop finds applications:
  // scripts/install-desktop-entry puts it there).
  explicit Thread(std::string name, std::string app_id = APP_ID);
  ~Thread();  // stops it (below)
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Ends the thread: what was posted before runs, then `at_end` (if set), then what is still
  // queued, and the bus closes. What runs on the way out may reach the thread through its
  // owner's pointer: an owner stops it before letting that go (a unique_ptr's reset empties
  // the pointer first). Once stopped, a second call does nothing.
  void stop();

  void post(std::function<void()> fn);
  // Null when there is no session bus. For the loop's thread only.
  GDBusConnection* bus() const { return bus_; }
  const std::string& app_id() const { return app_id_; }
  // Work for the thread's end (closing sessions), set from the loop's thread; it gets the bus
  // (null when there is none).
  std::function<void(GDBusConnection*)> at_end;

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string app_id_;
  util::Thread thread_;
};

// Registers `app_id` for this connection with the portal's host registry: whether the portal now
// knows the connection by it. False where the portal has no registry (said in the log once) or
// refused (no desktop entry, or a portal call came first on the connection). For the loop's
// thread; the Thread does it itself.
bool register_app(GDBusConnection* bus, const std::string& app_id);

// The interface's "version" property; none when the portal does not offer the interface (no
// back end of this desktop implements it). For the loop's thread.
std::optional<std::uint32_t> version(GDBusConnection* bus, const char* interface);

// A unique token for a request or session of this process.
std::string token(std::string_view what);

// Calls a method that answers through a Request object's Response signal; `args` is floating
// and consumed. `done` runs once on the loop's thread, also when the call itself fails (code 2).
void request(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
             const std::string& handle_token, Done done);

// Closes a portal session (org.freedesktop.portal.Session.Close), not waiting.
void close_session(GDBusConnection* bus, const std::string& handle);

}  // namespace quill::shell::portal
