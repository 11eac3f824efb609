/*
 * Makes room for the notepad beside a running call. place_notepad takes the reported call
 * application, resolves its process, settles whether other windows may be moved, then hands that
 * process's windows to fit_beside, which moves the call window and returns the strip. A step that
 * fails ends the placement with null. The replaceable trust check is the state kept here between
 * calls, guarded by a mutex; when none is set, accessibility_reachable decides.
 */
#include "desktop/split_screen.h"

#include <cstdlib>
#include <mutex>

#include <gio/gio.h>

#include "desktop/call_detect.h"

namespace quill::desktop::split_screen {

namespace call_window = platform::call_window;

namespace {

std::mutex g_trust_mutex;
std::function<bool()> g_trust;

bool is_meet_title(std::string_view title) {
  // The space after the dash is part of the match, so neither "Meet -" nor "Meeting - x" counts.
  return title.starts_with("Meet - ") || title.starts_with("Meet \u2013 ");
}

bool trusted() {
  // The check is copied under the lock and run after its release: it may wait on D-Bus, and one
  // that called set_trust_check would deadlock on this non-recursive mutex.
  std::function<bool()> check;
  {
    std::lock_guard lock(g_trust_mutex);
    check = g_trust;
  }
  return check ? check() : accessibility_reachable();
}

}  // namespace

bool is_browser(std::string_view app) {
  for (std::string_view b : {"Arc", "Brave", "Safari", "Google Chrome", "Microsoft Edge"})
    if (app == b) return true;
  return false;
}

std::optional<std::size_t> browser_call_window(const std::vector<std::string>& titles,
                                               std::string_view app) {
  if (!is_browser(app)) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (!is_meet_title(titles[i])) continue;
    if (found) return std::nullopt;  // two web calls: no telling which one is meant
    found = i;
  }
  return found;
}

bool accessibility_reachable() {
  // A non-empty address in the environment settles the answer without contacting any bus.
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return true;
  gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return false;
  // A private connection: closing the shared session bus object would end the process.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(session);
  if (!bus) return false;
  bool ok = false;
  // This call waits at most 1000 ms; a timeout leaves the reply null and the answer false.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply) {
    const gchar* value = nullptr;
    g_variant_get(reply, "(&s)", &value);
    // With "&s" the string still belongs to the reply, so it has to be examined before the unref.
    ok = value && *value;
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

void set_trust_check(std::function<bool()> check) {
  std::lock_guard lock(g_trust_mutex);
  g_trust = std::move(check);
}

util::Json place_notepad(shell::App& app, bool split, double width) {
  if (!split) return nullptr;
  auto name = call_detect::CALL_APP.get();
  if (!name) return nullptr;
  auto pid = call_window::pid_of_app(*name);
  if (!pid) return nullptr;

  const bool ok = trusted();
  // Emitted before the trust exit below, so the interface hears false as well as true.
  if (call_window::checked(*name) || is_browser(*name)) app.emit("notepad-split", ok);
  if (!ok) return nullptr;

  auto monitors = app.monitors();
  for (std::string_view manual :
       {"Arc", "Brave", "Google Chrome", "Microsoft Edge", "Microsoft Teams"})
    if (*name == manual) call_window::switch_on_manual_accessibility(*pid);
  // A failed listing becomes an empty one, from which fit_beside chooses nothing.
  auto windows = call_window::windows_of(*pid).value_or(std::vector<call_window::AxWindow>{});
  auto strip = fit_beside(*name, monitors, width, windows);
  if (!strip) return nullptr;
  util::Json out = util::Json::object();
  out["x"] = strip->x;
  out["y"] = strip->y;
  out["width"] = strip->width;
  out["height"] = strip->height;
  return out;
}

std::optional<Rect> fit_beside(std::string_view app, const std::vector<shell::Monitor>& monitors,
                               double width,
                               const std::vector<platform::call_window::AxWindow>& windows) {
  using namespace platform::call_window;
  std::optional<std::size_t> chosen;
  if (split_screen::is_browser(app)) {
    std::vector<std::string> titles;
    for (const auto& w : windows) titles.push_back(w.title);
    chosen = split_screen::browser_call_window(titles, app);
  } else {
    for (std::size_t i = 0; i < windows.size() && !chosen; ++i)
      if (is_call_window(app, windows[i])) chosen = i;
  }
  if (!chosen || !windows[*chosen].element) return std::nullopt;
  AxElement& element = *windows[*chosen].element;
  auto pos = ax_value(element, ValueKind::point);
  auto size = ax_value(element, ValueKind::size);
  if (!pos || !size) return std::nullopt;

  const double cx = pos->first + 0.5 * size->first;
  const double cy = pos->second + 0.5 * size->second;
  const shell::Monitor* on = nullptr;
  for (const auto& m : monitors) {
    const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
    const double x0 = m.position.x / s, y0 = m.position.y / s;
    // Right and bottom edges are exclusive, so a centre on the border shared by two adjoining
    // monitors matches just one of them.
    if (cx >= x0 && cx < x0 + m.size.width / s && cy >= y0 && cy < y0 + m.size.height / s) {
      on = &m;
      break;
    }
  }
  if (!on) return std::nullopt;
  const double s = on->scale_factor > 0 ? on->scale_factor : 1.0;
  const double wx = on->work_position.x / s, wy = on->work_position.y / s;
  const double ww = on->work_size.width / s, wh = on->work_size.height / s;
  const double left = ww - width;
  // The call window must keep at least the strip's width. In a work area 1440 wide, a strip of 360
  // leaves 1080 and fits, while one of 800 leaves 640 and is refused before anything moves.
  if (left < width) return std::nullopt;
  if (!element.set_frame(wx, wy, left, wh)) return std::nullopt;
  return split_screen::Rect{wx + left, wy, width, wh};
}

}  // namespace quill::desktop::split_screen
