// The ws_ family on X11 (active window, properties, activation, XFixes), AT-SPI (focused field,
// text, selection, password fields) and GTK (overlay windows).
#include "platform/native/window_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <atspi/atspi-constants.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "platform/native/linux/atspi_client.h"
#include "platform/native/linux/x11_session.h"
#include "shell/session.h"
#include "util/ascii.h"

struct ws_element {
  std::atomic<int> refs{1};
  quill::native::atspi::Ref ref;
};

namespace {

using quill::native::atspi::Client;
using quill::native::atspi::Fail;
using quill::native::atspi::Ref;
namespace x11 = quill::native::x11;

constexpr std::uint64_t NO_LOCATION = ~std::uint64_t{0};

int copy_out(const std::string& value, char* buf, size_t len) {
  if (!buf || value.size() + 1 > len) return 0;
  std::memcpy(buf, value.data(), value.size());
  buf[value.size()] = '\0';
  return 1;
}

char* heap_copy(const std::string& value) {
  char* out = static_cast<char*>(std::malloc(value.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, value.data(), value.size());
  out[value.size()] = '\0';
  return out;
}

xcb_window_t active_window(x11::Session& s) { return s.active_window(); }

// A window name that says terminal: "xterm", "Footerm", "rxvt", or the terminal type a terminal
// names its windows after ("st-256color").
bool names_a_terminal(const std::string& name) {
  const std::string lower = quill::util::ascii_lower(name);
  for (std::string_view mark : {"term", "rxvt", "256color"})
    if (lower.find(mark) != std::string::npos) return true;
  return false;
}

// The login shells the system lists (/etc/shells), by program name, and the usual ones.
const std::vector<std::string>& shell_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{"sh", "bash", "dash", "zsh", "fish", "ksh", "mksh", "tcsh", "csh"};
    std::ifstream shells("/etc/shells");
    for (std::string line; std::getline(shells, line);) {
      if (line.empty() || line[0] != '/') continue;
      std::string name = line.substr(line.rfind('/') + 1);
      if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
        out.push_back(std::move(name));
    }
    return out;
  }();
  return names;
}

// Whether a shell runs as a child of process `pid` (/proc): the window is a terminal's, whatever
// it is called.
bool runs_a_shell(pid_t pid) {
  if (pid <= 0) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.empty() || !std::all_of(entry.begin(), entry.end(), ::isdigit)) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != pid) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    const auto& shells = shell_names();
    if (std::find(shells.begin(), shells.end(), comm) != shells.end()) return true;
  }
  return false;
}

// In a Wayland session a Wayland window in front is no X window at all: the application that
// has the accessibility focus is the one in front then. 0 elsewhere.
pid_t wayland_front_pid() {
  if (!quill::shell::process_session()->facts().wayland()) return 0;
  auto client = Client::get();
  if (!client) return 0;
  return client->focused_process().value_or(0);
}

// The client and the focused object of the active application.
struct Focus {
  std::shared_ptr<Client> client;
  Ref ref;
};

std::optional<Focus> focused() {
  auto client = Client::get();
  if (!client) return std::nullopt;
  auto ref = client->focused(ws_frontmost_pid());
  if (!ref) return std::nullopt;
  return Focus{std::move(client), std::move(*ref)};
}

bool is_password(Client& client, const Ref& ref) {
  auto role = client.role(ref);
  return role && *role == ATSPI_ROLE_PASSWORD_TEXT;
}

bool is_text_field_role(std::uint32_t role) {
  return role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_COMBO_BOX;
}

bool is_window_role(std::uint32_t role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

// The X window showing an accessible window of process `pid`: the topmost window of that
// application whose title is `title`, else its topmost window.
xcb_window_t x_window_for(pid_t pid, const std::string& title) {
  xcb_window_t found = 0;
  x11::with_session([&](x11::Session& s) {
    auto windows = s.client_windows();
    xcb_window_t first = 0;
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      if (!x11::same_application(pid, s.window_pid(*it))) continue;
      if (!first) first = *it;
      auto name = s.property(*it, "_NET_WM_NAME", "UTF8_STRING");
      if (name && !title.empty() && *name == title) {
        found = *it;
        return;
      }
    }
    found = first;
  });
  return found;
}

GtkWindow* gtk_window_of(void* window) {
  if (!window || !GTK_IS_WINDOW(window)) return nullptr;
  return GTK_WINDOW(window);
}

}  // namespace

extern "C" {

void ws_float_overlay(void* window) {
  GtkWindow* w = gtk_window_of(window);
  if (!w) return;
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
}

int ws_full_screen_panel(void* window) {
  GtkWindow* w = gtk_window_of(window);
  if (!w) return 0;
  gtk_window_set_keep_above(w, TRUE);
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(w)))) return 0;
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  bool confirmed = false;
  x11::with_session([&](x11::Session& s) { confirmed = s.wm_supports("_NET_WM_STATE_ABOVE"); });
  return confirmed ? 2 : 1;
}

void ws_set_click_through(void* window, int on) {
  GtkWindow* w = gtk_window_of(window);
  if (!w) return;
  gtk_widget_realize(GTK_WIDGET(w));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gdk) return;
  if (on) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

void ws_order_front_regardless(void* window) {
  GtkWindow* w = gtk_window_of(window);
  if (!w) return;
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_widget_show(GTK_WIDGET(w));
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(gdk);
}

pid_t ws_frontmost_pid(void) {
  pid_t pid = 0;
  x11::with_session([&](x11::Session& s) { pid = s.window_pid(active_window(s)); });
  if (pid <= 0) pid = wayland_front_pid();
  return pid;
}

int64_t ws_clipboard_count(void) { return x11::clipboard_owner_changes(); }

int64_t ws_primary_count(void) { return x11::primary_owner_changes(); }

void ws_deactivate_app(void) {
  const pid_t self = getpid();
  x11::with_session([&](x11::Session& s) {
    auto windows = s.client_windows();
    const xcb_atom_t hidden = s.atom("_NET_WM_STATE_HIDDEN");
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      if (s.window_pid(*it) == self) continue;
      auto state = s.cardinals(*it, "_NET_WM_STATE", "ATOM");
      if (std::find(state.begin(), state.end(), hidden) != state.end()) continue;
      s.activate(*it);
      return;
    }
  });
}

int ws_select_before_caret(const char* text) {
  if (!text || !g_utf8_validate(text, -1, nullptr)) return 0;
  auto f = focused();
  if (!f) return 0;
  Client& c = *f->client;
  auto selection = c.selection(f->ref);
  auto caret = c.caret(f->ref);
  auto value = c.text(f->ref);
  if (!selection || selection->has_value() || !caret || !value) return 0;
  const auto n = static_cast<std::int32_t>(g_utf8_strlen(text, -1));
  const auto length = static_cast<std::int32_t>(g_utf8_strlen(value->c_str(), -1));
  if (*caret < n || length < *caret) return 0;
  if (n == 0) return 1;  // nothing to select: the caret already stands there
  auto before = c.text_between(f->ref, *caret - n, *caret);
  if (!before || *before != text) return 0;
  auto selected = c.select(f->ref, *caret - n, *caret);
  if (selected && *selected) {
    auto back = c.selection(f->ref);
    if (back && back->has_value() && (*back)->first == *caret - n && (*back)->second == *caret)
      return 1;
  }
  (void)c.set_caret(f->ref, *caret);
  return 0;
}

int ws_frontmost_bundle_id(char* buf, size_t len) {
  std::string id;
  x11::with_session([&](x11::Session& s) {
    xcb_window_t w = active_window(s);
    if (!w) return;
    if (auto app_id = s.gtk_application_id(w))
      id = *app_id;
    else if (auto cls = s.wm_class(w))
      id = *cls;
  });
  // A Wayland window has no class the X side could read: its program's name stands in.
  if (id.empty())
    if (pid_t pid = wayland_front_pid(); pid > 0) id = x11::process_name(pid);
  if (id.empty()) return 0;
  return copy_out(id, buf, len);
}

int ws_frontmost_app_name(char* buf, size_t len) {
  pid_t pid = 0;
  std::string cls;
  x11::with_session([&](x11::Session& s) {
    xcb_window_t w = active_window(s);
    pid = s.window_pid(w);
    if (auto c = s.wm_class(w)) cls = *c;
  });
  if (pid <= 0) pid = wayland_front_pid();
  std::string name;
  if (auto client = pid > 0 ? Client::get() : nullptr) {
    if (auto app = client->application_of(pid))
      if (auto n = client->name(*app)) name = *n;
  }
  if (name.empty()) name = cls;
  if (name.empty()) name = x11::process_name(pid);
  if (name.empty()) return 0;
  return copy_out(name, buf, len);
}

int ws_focused_is_secure(void) {
  auto f = focused();
  return f && is_password(*f->client, f->ref) ? 1 : 0;
}

int ws_focused_is_terminal(void) {
  std::vector<std::string> names;
  pid_t pid = 0;
  x11::with_session([&](x11::Session& s) {
    xcb_window_t w = active_window(s);
    if (!w) return;
    pid = s.window_pid(w);
    for (auto name : {s.wm_instance(w), s.wm_class(w), s.gtk_application_id(w)})
      if (name) names.push_back(std::move(*name));
  });
  if (std::any_of(names.begin(), names.end(), names_a_terminal)) return 1;
  if (runs_a_shell(pid)) return 1;
  auto f = focused();
  if (!f) return 0;
  auto role = f->client->role(f->ref);
  return role && *role == ATSPI_ROLE_TERMINAL ? 1 : 0;
}

char* ws_focused_text(int64_t* caret_offset) {
  if (caret_offset) *caret_offset = -1;
  auto f = focused();
  if (!f) return nullptr;
  Client& c = *f->client;
  if (is_password(c, f->ref)) return nullptr;
  auto value = c.text(f->ref);
  if (!value) return nullptr;
  auto selection = c.selection(f->ref);
  auto caret = c.caret(f->ref);
  if (caret_offset && selection && !selection->has_value() && caret && *caret >= 0 &&
      *caret <= g_utf8_strlen(value->c_str(), -1)) {
    const char* at = g_utf8_offset_to_pointer(value->c_str(), *caret);
    *caret_offset = at - value->c_str();
  }
  return heap_copy(*value);
}

char* ws_selected_text(uint8_t* status) {
  if (status) *status = 0;
  auto f = focused();
  if (!f) return nullptr;
  Client& c = *f->client;
  auto role = c.role(f->ref);
  if (role && *role == ATSPI_ROLE_PASSWORD_TEXT) return nullptr;
  auto selection = c.selection(f->ref);
  if (!selection) return nullptr;
  if (selection->has_value()) {
    auto text = c.text_between(f->ref, (*selection)->first, (*selection)->second);
    if (!text) return nullptr;
    if (!text->empty()) {
      if (status) *status = 1;
      return heap_copy(*text);
    }
  }
  if (role && is_text_field_role(*role) && c.caret(f->ref) && status) *status = 1;
  return nullptr;
}

ws_element* ws_focus_target(pid_t* pid, uint64_t* location, uint64_t* length) {
  const pid_t front = ws_frontmost_pid();
  if (pid) *pid = front;
  if (location) *location = NO_LOCATION;
  if (length) *length = 0;
  auto client = Client::get();
  if (!client || front <= 0) return nullptr;
  auto ref = client->focused(front);
  if (!ref) return nullptr;
  if (auto selection = client->selection(*ref)) {
    if (selection->has_value()) {
      if (location) *location = static_cast<uint64_t>((*selection)->first);
      if (length) *length = static_cast<uint64_t>((*selection)->second - (*selection)->first);
    } else if (auto caret = client->caret(*ref); caret && *caret >= 0) {
      if (location) *location = static_cast<uint64_t>(*caret);
    }
  }
  auto* element = new ws_element;
  element->ref = std::move(*ref);
  return element;
}

int ws_focus_is(pid_t pid, const ws_element* element) {
  if (pid <= 0 || ws_frontmost_pid() != pid) return 0;
  if (!element) return 1;
  auto client = Client::get();
  if (!client) return 0;
  auto now = client->focused(pid);
  return now && *now == element->ref ? 1 : 0;
}

int ws_activate(pid_t pid) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return 0;
  int ok = 0;
  x11::with_session([&](x11::Session& s) {
    xcb_window_t w = s.top_window_of(pid);
    if (!w) return;
    s.activate(w);
    ok = 1;
  });
  return ok;
}

int ws_refocus_element(ws_element* element, uint64_t location, uint64_t length) {
  if (!element) return 0;
  auto client = Client::get();
  if (!client) return 0;
  const Ref& ref = element->ref;
  // The element's window: raise it when it is not the active one.
  Ref at = ref;
  for (int depth = 0; depth < 64; ++depth) {
    auto role = client->role(at);
    if (!role) {
      if (role.error() == Fail::gone) return 0;
      break;
    }
    if (is_window_role(*role)) {
      auto pid = client->pid_of(at.bus);
      auto title = client->name(at);
      if (pid) {
        xcb_window_t w = x_window_for(*pid, title ? *title : std::string());
        xcb_window_t active = 0;
        x11::with_session([&](x11::Session& s) { active = s.active_window(); });
        if (w && w != active) x11::with_session([&](x11::Session& s) { s.activate(w); });
      }
      break;
    }
    if (*role == ATSPI_ROLE_APPLICATION) break;
    auto up = client->parent(at);
    if (!up) break;
    at = std::move(*up);
  }
  auto grabbed = client->grab_focus(ref);
  if (!grabbed && grabbed.error() == Fail::gone) return 0;
  if (!(location >> 63)) {
    const auto start = static_cast<std::int32_t>(location);
    if (length > 0)
      (void)client->select(ref, start, start + static_cast<std::int32_t>(length));
    else
      (void)client->set_caret(ref, start);
  }
  return 1;
}

void ws_release_element(ws_element* element) {
  if (element && element->refs.fetch_sub(1) == 1) delete element;
}

int ws_request_accessibility(void) {
  return quill::native::atspi::set_accessibility_enabled(true) ? 1 : 0;
}

}  // extern "C"
