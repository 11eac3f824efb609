#include "platform/native/linux/x11_session.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <xcb/xfixes.h>

namespace quill::native::x11 {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

struct Shared {
  std::mutex mutex;
  Session session;
  std::map<std::string, xcb_atom_t, std::less<>> atoms;
  bool xfixes_ready = false;
  std::uint8_t xfixes_first_event = 0;
  std::int64_t clipboard_changes = 0;
  std::int64_t primary_changes = 0;
};

Shared& shared() {
  static Shared* s = new Shared;  // lives until exit; threads may still call in at exit
  return *s;
}

// Counts the selection notifications among the queued events and drops everything else (errors
// of requests nobody checks end up there too).
void drain_events(Shared& s, xcb_connection_t* c) {
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) {
    if (s.xfixes_ready &&
        (e->response_type & 0x7f) == s.xfixes_first_event + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      if (n->selection == XCB_ATOM_PRIMARY) {
        ++s.primary_changes;
      } else {
        auto it = s.atoms.find("CLIPBOARD");
        if (it != s.atoms.end() && n->selection == it->second) ++s.clipboard_changes;
      }
    }
    std::free(e);
  }
}

}  // namespace

xcb_atom_t Session::atom(std::string_view name) {
  auto& atoms = shared().atoms;
  if (auto it = atoms.find(name); it != atoms.end()) return it->second;
  auto reply = take(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
      nullptr));
  if (!reply) return XCB_ATOM_NONE;
  atoms.emplace(std::string(name), reply->atom);
  return reply->atom;
}

std::optional<std::string> Session::property(xcb_window_t window, xcb_atom_t prop, xcb_atom_t type,
                                             xcb_atom_t* actual_type, std::uint32_t max_bytes) {
  if (window == 0 || prop == XCB_ATOM_NONE) return std::nullopt;
  auto reply = take(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, prop, type, 0, (max_bytes + 3) / 4), nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  if (actual_type) *actual_type = reply->type;
  const int length = xcb_get_property_value_length(reply.get());
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(length));
}

std::optional<std::string> Session::property(xcb_window_t window, std::string_view prop,
                                             std::string_view type) {
  return property(window, atom(prop), atom(type));
}

std::vector<std::uint32_t> Session::cardinals(xcb_window_t window, std::string_view prop,
                                              std::string_view type) {
  std::vector<std::uint32_t> out;
  auto value = property(window, prop, type);
  if (!value) return out;
  out.resize(value->size() / 4);
  std::memcpy(out.data(), value->data(), out.size() * 4);
  return out;
}

bool Session::window_manager_running() {
  auto check = cardinals(root_, "_NET_SUPPORTING_WM_CHECK", "WINDOW");
  if (check.empty() || check[0] == 0) return false;
  auto again = cardinals(check[0], "_NET_SUPPORTING_WM_CHECK", "WINDOW");
  return !again.empty() && again[0] == check[0];
}

bool Session::wm_supports(std::string_view hint) {
  if (!window_manager_running()) return false;
  const xcb_atom_t wanted = atom(hint);
  for (auto a : cardinals(root_, "_NET_SUPPORTED", "ATOM"))
    if (a == wanted) return true;
  return false;
}

xcb_window_t Session::climb_to_client(xcb_window_t window) {
  const xcb_atom_t pid = atom("_NET_WM_PID");
  for (int depth = 0; depth < 32 && window != 0 && window != root_; ++depth) {
    if (property(window, pid, XCB_ATOM_CARDINAL) ||
        property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING))
      return window;
    auto tree = take(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
    if (!tree) return 0;
    window = tree->parent;
  }
  return 0;
}

xcb_window_t Session::active_window() {
  if (window_manager_running()) {
    auto active = cardinals(root_, "_NET_ACTIVE_WINDOW", "WINDOW");
    return active.empty() ? 0 : active[0];
  }
  auto focus = take(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  if (!focus) return 0;
  xcb_window_t window = focus->focus;
  if (window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) {
    // Focus follows the pointer: the top-level window under it.
    auto pointer = take(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    window = pointer ? pointer->child : 0;
  }
  if (window == XCB_NONE) return 0;
  return climb_to_client(window);
}

pid_t Session::window_pid(xcb_window_t window) {
  auto pid = cardinals(window, "_NET_WM_PID", "CARDINAL");
  return pid.empty() ? 0 : static_cast<pid_t>(pid[0]);
}

std::vector<xcb_window_t> Session::client_windows() {
  if (window_manager_running()) {
    auto list = cardinals(root_, "_NET_CLIENT_LIST_STACKING", "WINDOW");
    if (list.empty()) list = cardinals(root_, "_NET_CLIENT_LIST", "WINDOW");
    return {list.begin(), list.end()};
  }
  std::vector<xcb_window_t> out;
  auto tree = take(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < n; ++i) {
    auto attrs = take(xcb_get_window_attributes_reply(
        conn_, xcb_get_window_attributes(conn_, children[i]), nullptr));
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->override_redirect) continue;
    if (window_pid(children[i]) != 0) out.push_back(children[i]);
  }
  return out;
}

xcb_window_t Session::top_window_of(pid_t pid) {
  if (pid <= 0) return 0;
  auto windows = client_windows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    if (window_pid(*it) == pid) return *it;
  return 0;
}

void Session::activate(xcb_window_t window) {
  if (window_manager_running()) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;  // a pager's request: window managers honour it without a timestamp
    event.data.data32[1] = XCB_CURRENT_TIME;
    event.data.data32[2] = active_window();
    xcb_send_event(conn_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
  } else {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  }
  sync();
}

std::optional<std::string> Session::wm_class(xcb_window_t window) {
  auto value = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  if (!value) return std::nullopt;
  // Two NUL-terminated strings: instance, then class.
  auto first_end = value->find('\0');
  if (first_end == std::string::npos) return std::nullopt;
  std::string cls = value->substr(first_end + 1);
  if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
  if (cls.empty()) return std::nullopt;
  return cls;
}

std::optional<std::string> Session::wm_instance(xcb_window_t window) {
  auto value = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  if (!value) return std::nullopt;
  std::string instance = value->substr(0, value->find('\0'));
  if (instance.empty()) return std::nullopt;
  return instance;
}

std::optional<std::string> Session::gtk_application_id(xcb_window_t window) {
  auto value = property(window, "_GTK_APPLICATION_ID", "UTF8_STRING");
  if (!value) return std::nullopt;
  if (auto end = value->find('\0'); end != std::string::npos) value->resize(end);
  if (value->empty()) return std::nullopt;
  return value;
}

void Session::sync() {
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

bool with_session(const std::function<void(Session&)>& fn) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (s.session.conn_ && xcb_connection_has_error(s.session.conn_)) {
    xcb_disconnect(s.session.conn_);
    s.session.conn_ = nullptr;
    s.atoms.clear();
    s.xfixes_ready = false;
  }
  if (!s.session.conn_) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(c);
      return false;
    }
    s.session.conn_ = c;
    s.session.root_ = it.data->root;
  }
  fn(s.session);
  drain_events(s, s.session.conn_);
  return true;
}

namespace {

std::int64_t owner_changes(std::int64_t Shared::*counter) {
  std::int64_t count = 0;
  with_session([&](Session& session) {
    Shared& s = shared();
    xcb_connection_t* c = session.conn();
    if (!s.xfixes_ready) {
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
      if (!ext || !ext->present) return;
      std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
      for (xcb_atom_t selection : {session.atom("CLIPBOARD"), xcb_atom_t{XCB_ATOM_PRIMARY}})
        xcb_xfixes_select_selection_input(
            c, session.root(), selection,
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      s.xfixes_first_event = ext->first_event;
      s.xfixes_ready = true;
    }
    // Every owner change the server made before this round trip is queued ahead of its reply.
    session.sync();
    drain_events(s, c);
    count = s.*counter;
  });
  return count;
}

}  // namespace

std::int64_t clipboard_owner_changes() { return owner_changes(&Shared::clipboard_changes); }
std::int64_t primary_owner_changes() { return owner_changes(&Shared::primary_changes); }

bool same_application(pid_t pid, pid_t ancestor) {
  if (pid <= 0 || ancestor <= 0) return false;
  for (int depth = 0; depth < 4 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return false;
    pid = parent;
  }
  return pid == ancestor;
}

std::string process_name(pid_t pid) {
  if (pid <= 0) return {};
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace quill::native::x11
