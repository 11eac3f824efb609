/*
 * Works out from a few environment variables what kind of session this is and which way shortcuts,
 * pastes and windows go there, then keeps that up to date. choose_window_backend() reads the
 * facts, stores the process's DesktopSession and may set GDK_BACKEND; process_session() hands out
 * the stored object. Later findings come in through the setters, which all run through update():
 * it takes the JSON before and after, and listeners hear only when the two differ. Each session's
 * mutex guards its fields, and a global one guards the shared pointer.
 */
#include "shell/session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "util/ascii.h"

namespace quill::shell {

namespace {

std::string session_lower(std::string_view s) { return util::ascii_lower(s); }

std::string_view type_name(SessionType type) {
  switch (type) {
    case SessionType::x11:
      return "x11";
    case SessionType::wayland:
      return "wayland";
    case SessionType::other:
      break;
  }
  return "other";
}

}  // namespace

bool SessionFacts::desktop_is(std::string_view name) const {
  const std::string wanted = session_lower(name);
  std::string_view rest = desktop;
  // Compares whole list items. With "ubuntu:GNOME" and "gnome", the first colon is at 6, "ubuntu"
  // doesn't match, 7 characters go and "GNOME" does. The break at npos is needed: npos + 1 wraps
  // to 0, so nothing would be removed and the loop would never end.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (session_lower(rest.substr(0, colon)) == wanted) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// A variable that is set but empty gives "", not nullopt. The value is copied because a later
// setenv may invalidate getenv's pointer.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

SessionFacts read_session(const EnvReader& env) {
  SessionFacts f;
  f.session_type = env("XDG_SESSION_TYPE").value_or("");
  f.desktop = env("XDG_CURRENT_DESKTOP").value_or("");
  f.wayland_display = env("WAYLAND_DISPLAY").value_or("");
  f.x_display = env("DISPLAY").value_or("");
  f.gdk_backend = env("GDK_BACKEND").value_or("");
  // A clear "wayland" or "x11" wins over the displays. Any other value, such as "tty", is decided
  // by them, Wayland first, because a Wayland session with Xwayland has DISPLAY set as well. With
  // neither display the type stays other.
  const std::string said = session_lower(f.session_type);
  if (said == "wayland") {
    f.type = SessionType::wayland;
  } else if (said == "x11") {
    f.type = SessionType::x11;
  } else if (!f.wayland_display.empty()) {
    f.type = SessionType::wayland;
  } else if (!f.x_display.empty()) {
    f.type = SessionType::x11;
  }
  return f;
}

std::optional<std::string> preferred_gdk_backend(const SessionFacts& facts) {
  if (!facts.wayland() || !facts.gdk_backend.empty() || facts.x_display.empty())
    return std::nullopt;
  return std::string("x11");
}

namespace {
std::mutex g_session_mutex;
std::shared_ptr<DesktopSession> g_session;
}  // namespace

SessionFacts choose_window_backend() {
  // Read before GDK_BACKEND is touched, so the stored facts hold the user's value and not the one
  // set below.
  SessionFacts facts = read_session();
  {
    std::lock_guard lock(g_session_mutex);
    g_session = std::make_shared<DesktopSession>(facts);
  }
  // Overwrites (the last argument) because a GDK_BACKEND that is set but empty counts as no choice
  // by the user; with 0 the empty value would stay.
  if (auto backend = preferred_gdk_backend(facts)) ::setenv("GDK_BACKEND", backend->c_str(), 1);
  return facts;
}

std::shared_ptr<DesktopSession> process_session() {
  std::lock_guard lock(g_session_mutex);
  // Made on the first call when nothing is stored yet; later callers share it, so a way set by one
  // is seen by the others.
  if (!g_session) g_session = std::make_shared<DesktopSession>(read_session());
  return g_session;
}

std::string_view way_name(ShortcutWay way) {
  switch (way) {
    case ShortcutWay::x11_grabs:
      return "x11-grabs";
    case ShortcutWay::portal:
      return "portal";
    case ShortcutWay::gnome_custom:
      return "gnome-custom";
    case ShortcutWay::x11_apps_only:
      break;
  }
  return "x11-apps-only";
}

std::string_view way_name(InsertionWay way) {
  switch (way) {
    case InsertionWay::x11_paste:
      return "x11-paste";
    case InsertionWay::portal_keyboard:
      return "portal-keyboard";
    case InsertionWay::clipboard_only:
      break;
  }
  return "clipboard-only";
}

std::string_view way_name(WindowWay way) {
  switch (way) {
    case WindowWay::x11:
      return "x11";
    case WindowWay::xwayland:
      return "xwayland";
    case WindowWay::wayland:
      break;
  }
  return "wayland";
}

// The body reads facts_, as the parameter has been moved from. A Wayland session starts with the
// weakest shortcut way until set_shortcuts() reports a better one; type other takes the X11 ways.
// Only the first name in GDK_BACKEND counts: "x11,wayland" gives "x11" and so xwayland windows.
DesktopSession::DesktopSession(SessionFacts facts) : facts_(std::move(facts)) {
  if (facts_.wayland()) {
    shortcuts_ = ShortcutWay::x11_apps_only;
    insertion_ = InsertionWay::portal_keyboard;
    // What GTK will take: the back end the user named, else the one Quill chose.
    const std::string backend =
        facts_.gdk_backend.empty()
            ? preferred_gdk_backend(facts_).value_or("wayland")
            : session_lower(facts_.gdk_backend.substr(0, facts_.gdk_backend.find(',')));
    windows_ = backend == "x11" ? WindowWay::xwayland : WindowWay::wayland;
  } else {
    shortcuts_ = ShortcutWay::x11_grabs;
    insertion_ = InsertionWay::x11_paste;
    windows_ = WindowWay::x11;
  }
}

SessionFacts DesktopSession::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}
ShortcutWay DesktopSession::shortcuts() const {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}
InsertionWay DesktopSession::insertion() const {
  std::lock_guard lock(mutex_);
  return insertion_;
}
WindowWay DesktopSession::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}
bool DesktopSession::gnome_custom_possible() const {
  std::lock_guard lock(mutex_);
  return gnome_custom_possible_;
}

void DesktopSession::set_shortcuts(ShortcutWay way) {
  update([&] { shortcuts_ = way; });
}

// Naming the portal keyboard again is still news the first time: the way stays the same but
// keyboardToAllow turns false. The constructor sets insertion_ directly, so the starting way
// doesn't count as allowed, and nothing takes the permission back.
void DesktopSession::set_insertion(InsertionWay way) {
  update([&] {
    insertion_ = way;
    // The desktop's keyboard was had for a paste: the user has allowed it.
    if (way == InsertionWay::portal_keyboard) keyboard_allowed_ = true;
  });
}

void DesktopSession::set_gnome_custom_possible(bool possible) {
  update([&] { gnome_custom_possible_ = possible; });
}

bool DesktopSession::portal_bound() const {
  std::lock_guard lock(mutex_);
  return portal_bound_;
}
bool DesktopSession::portal_escape() const {
  std::lock_guard lock(mutex_);
  return portal_escape_;
}

void DesktopSession::set_portal_bound(bool bound) {
  update([&] { portal_bound_ = bound; });
}

void DesktopSession::set_portal_escape(bool approved) {
  update([&] { portal_escape_ = approved; });
}

// Listeners hear of this only under gnome_custom. With x11_grabs, holdToDictate is true whatever
// the repeat, so the JSON is the same and update() stays silent.
void DesktopSession::set_key_repeat(bool repeats) {
  update([&] { key_repeat_ = repeats; });
}

bool DesktopSession::key_repeat() const {
  std::lock_guard lock(mutex_);
  return key_repeat_;
}

void DesktopSession::set_desktop_triggers(
    std::vector<std::pair<std::string, std::string>> triggers) {
  update([&] { triggers_ = std::move(triggers); });
}

std::string DesktopSession::log_line() const {
  std::lock_guard lock(mutex_);
  return fmt::format(
      "session: {} (XDG_SESSION_TYPE={}, WAYLAND_DISPLAY={}, XDG_CURRENT_DESKTOP={}), shortcuts "
      "{}, insertion {}, windows {}",
      type_name(facts_.type), facts_.session_type.empty() ? "unset" : facts_.session_type,
      facts_.wayland_display.empty() ? "unset" : facts_.wayland_display,
      facts_.desktop.empty() ? "unset" : facts_.desktop,
      shortcuts_ == ShortcutWay::gnome_custom && !key_repeat_
          ? "gnome-custom (key repeat off: press to start, press to stop)"
      : shortcuts_ != ShortcutWay::portal ? std::string(way_name(shortcuts_))
      : !portal_bound_                  ? "portal (not bound)"
      : portal_escape_                  ? "portal (bound, Escape too)"
                                        : "portal (bound)",
      way_name(insertion_), way_name(windows_));
}

util::Json DesktopSession::to_json() const {
  std::lock_guard lock(mutex_);
  return json_locked();
}

// The caller must hold mutex_. update() calls this with the lock taken, and a std::mutex must not
// be locked twice by one thread, so this can't lock for itself or use the public getters.
util::Json DesktopSession::json_locked() const {
  util::Json triggers = util::Json::object();
  for (const auto& [accelerator, text] : triggers_) triggers[accelerator] = text;
  // The portal serves every application once the user added Quill's shortcuts in its dialog.
  const bool every_app_keys =
      shortcuts_ == ShortcutWay::portal ? portal_bound_ : shortcuts_ != ShortcutWay::x11_apps_only;
  // portal_escape_ can stay true after the binding is lost, so both flags are asked for.
  const bool every_app_escape =
      shortcuts_ == ShortcutWay::x11_grabs ||
      (shortcuts_ == ShortcutWay::portal && portal_bound_ && portal_escape_);
  return util::Json{
      {"type", type_name(facts_.type)},
      {"desktop", facts_.desktop},
      {"shortcuts", way_name(shortcuts_)},
      {"insertion", way_name(insertion_)},
      {"windows", way_name(windows_)},
      // What the interface promises from these.
      {"shortcutsEverywhere", every_app_keys},
      // GNOME's own shortcuts tell a hold by the key's repeat: with it off, a press starts and the
      // next one stops.
      {"holdToDictate", shortcuts_ != ShortcutWay::gnome_custom || key_repeat_},
      // The portal's dialog is still to be answered, or was refused: the sheet says where to add
      // the shortcuts.
      {"shortcutsToAdd", shortcuts_ == ShortcutWay::portal && !portal_bound_},
      // Escape cancels a dictation from every application, not only X11 ones.
      {"escapeEverywhere", every_app_escape},
      {"typesEverywhere", insertion_ != InsertionWay::clipboard_only},
      // The first paste into a Wayland window still has to be allowed in the desktop's dialog.
      {"keyboardToAllow", insertion_ == InsertionWay::portal_keyboard && !keyboard_allowed_},
      {"gnomeShortcutsPossible", gnome_custom_possible_},
      {"triggers", std::move(triggers)},
  };
}

// The listener isn't told the present state, only later changes; read to_json() for the start. It
// can't be removed, so what it captures must last as long as setters are called.
void DesktopSession::on_change(std::function<void(const util::Json&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

// Takes over the caller's lock and gives it up before calling out, so a listener may use the
// getters or setters without blocking on mutex_. The list is copied first because on_change() may
// add to it meanwhile. Listeners run on the thread that called the setter.
void DesktopSession::changed(std::unique_lock<std::mutex>& lock, const util::Json& before) {
  auto now = json_locked();
  if (now == before) return;
  auto listeners = listeners_;
  lock.unlock();
  for (const auto& l : listeners) l(now);
}

}  // namespace quill::shell
