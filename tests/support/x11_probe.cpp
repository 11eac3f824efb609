/*
 * Opens an XCB connection and answers questions about windows on the display: their stacking,
 * titles, properties, geometry, shapes and map state. Conn holds the connection and the root
 * window that the queries share, and it turns raw property replies into vectors or strings. Each
 * query sends a request and waits for its reply, so results are snapshots that can be stale by the
 * next call. A failed request surfaces as an empty container, zero, false or nullopt, depending on
 * the method.
 */
#include "support/x11_probe.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace quill::test {

std::string to_string(const XRect& r) {
  return fmt::format("{}x{} at {},{}", r.width, r.height, r.x, r.y);
}

struct X11Probe::Conn {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;

  // Interns the name, creating the atom if the server doesn't have it yet. A failed request gives
  // 0, the null atom.
  xcb_atom_t atom(const std::string& name) {
    auto reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
  }
  std::string atom_name(xcb_atom_t a) {
    auto reply = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, a), nullptr);
    if (!reply) return {};
    // The name is not null-terminated, so the explicit length is required.
    std::string out(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    return out;
  }
  // The property's 32-bit values.
  std::vector<std::uint32_t> longs(xcb_window_t w, const std::string& property) {
    std::vector<std::uint32_t> out;
    auto reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, w, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr);
    if (!reply) return out;
    if (reply->format == 32) {
      auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(reply));
      // The value length is in bytes: 12 bytes yield 3 values. Copying must happen before the
      // reply is freed, because v points into it.
      out.assign(v, v + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return out;
  }
  // Returns the property's bytes unconverted, whatever its type or format; an absent property
  // gives an empty string.
  std::string text(xcb_window_t w, const std::string& property) {
    auto reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, w, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr);
    if (!reply) return {};
    std::string out(static_cast<const char*>(xcb_get_property_value(reply)),
                    xcb_get_property_value_length(reply));
    std::free(reply);
    return out;
  }
};

std::unique_ptr<X11Probe> X11Probe::connect() {
  int screen_no = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_no);
  if (!conn || xcb_connection_has_error(conn)) {
    // XCB reports failure through a connection object that still has to be released.
    if (conn) xcb_disconnect(conn);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // The display string may select a screen other than the first, so step to that one before taking
  // its root.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  std::unique_ptr<X11Probe> p(new X11Probe);
  p->c_ = std::make_unique<Conn>();
  // From here the probe owns the connection, and its destructor closes it.
  p->c_->conn = conn;
  p->c_->root = it.data->root;
  return p;
}

X11Probe::~X11Probe() {
  if (c_ && c_->conn) xcb_disconnect(c_->conn);
}

std::vector<std::uint32_t> X11Probe::stacking() {
  return c_->longs(c_->root, "_NET_CLIENT_LIST_STACKING");
}

// Searches managed windows for an exact title, returning 0 if none matches. A pid of 0 disables
// the process check.
std::uint32_t X11Probe::find(const std::string& title, pid_t pid) {
  auto windows = stacking();
  // The stacking list runs bottom to top, so walking it backwards returns the topmost match.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (name(*it) != title) continue;
    if (pid != 0) {
      auto p = c_->longs(*it, "_NET_WM_PID");
      // A window that doesn't publish its pid can't match a nonzero pid.
      if (p.empty() || static_cast<pid_t>(p[0]) != pid) continue;
    }
    return *it;
  }
  return 0;
}

std::vector<std::uint32_t> X11Probe::find_unmanaged(const std::string& title) {
  std::vector<std::uint32_t> out;
  auto reply = xcb_query_tree_reply(c_->conn, xcb_query_tree(c_->conn, c_->root), nullptr);
  if (!reply) return out;
  const xcb_window_t* kids = xcb_query_tree_children(reply);
  const int n = xcb_query_tree_children_length(reply);
  std::vector<xcb_window_t> todo(kids, kids + n);
  std::free(reply);
  // A managed window sits one level down, inside its frame.
  for (std::size_t i = 0; i < todo.size(); ++i) {
    if (name(todo[i]) == title) {
      out.push_back(todo[i]);
      continue;
    }
    // Entries from index n onwards are grandchildren of the root, so they are compared by title
    // but not expanded. With 3 root children, only indexes 0 to 2 add to the list.
    if (i >= static_cast<std::size_t>(n)) continue;
    auto sub = xcb_query_tree_reply(c_->conn, xcb_query_tree(c_->conn, todo[i]), nullptr);
    if (!sub) continue;
    const xcb_window_t* s = xcb_query_tree_children(sub);
    todo.insert(todo.end(), s, s + xcb_query_tree_children_length(sub));
    std::free(sub);
  }
  return out;
}

std::uint32_t X11Probe::active_window() {
  auto v = c_->longs(c_->root, "_NET_ACTIVE_WINDOW");
  return v.empty() ? 0 : v[0];
}

// Prefers _NET_WM_NAME and falls back to the older WM_NAME when it is absent or empty.
std::string X11Probe::name(std::uint32_t window) {
  auto n = c_->text(window, "_NET_WM_NAME");
  return n.empty() ? c_->text(window, "WM_NAME") : n;
}

std::vector<std::string> X11Probe::atoms(std::uint32_t window, const std::string& property) {
  std::vector<std::string> out;
  for (auto a : c_->longs(window, property)) out.push_back(c_->atom_name(a));
  return out;
}

std::vector<std::uint32_t> X11Probe::cardinals(std::uint32_t window, const std::string& property) {
  return c_->longs(window, property);
}

// Nullopt means the window states no preference: flags 2 gives nullopt, while flags 3 with input 0
// gives false.
std::optional<bool> X11Probe::accepts_input(std::uint32_t window) {
  auto hints = c_->longs(window, "WM_HINTS");
  // flags, input, ...: bit 0 of the flags says whether the input field counts.
  if (hints.size() < 2 || !(hints[0] & 1u)) return std::nullopt;
  return hints[1] != 0;
}

std::optional<XRect> X11Probe::client_rect(std::uint32_t window) {
  auto geo = xcb_get_geometry_reply(c_->conn, xcb_get_geometry(c_->conn, window), nullptr);
  if (!geo) return std::nullopt;
  XRect r{0, 0, geo->width, geo->height};
  std::free(geo);
  // The geometry reply's position is relative to the parent, which may be a frame, so the window's
  // origin is translated into root coordinates instead.
  auto at = xcb_translate_coordinates_reply(
      c_->conn, xcb_translate_coordinates(c_->conn, window, c_->root, 0, 0), nullptr);
  if (!at) return std::nullopt;
  r.x = at->dst_x;
  r.y = at->dst_y;
  std::free(at);
  return r;
}

// Grows the client rectangle by the frame extents. A client of 800x600 at 100,130 with extents 4,
// 4, 26, 4 gives 808x630 at 96,104. Without four extents, the client rectangle is returned
// unchanged.
std::optional<XRect> X11Probe::frame_rect(std::uint32_t window) {
  auto r = client_rect(window);
  if (!r) return std::nullopt;
  auto e = cardinals(window, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
  if (e.size() != 4) return r;
  return XRect{r->x - static_cast<int>(e[0]), r->y - static_cast<int>(e[2]),
               r->width + static_cast<int>(e[0] + e[1]), r->height + static_cast<int>(e[2] + e[3])};
}

std::optional<std::vector<XRect>> X11Probe::input_shape(std::uint32_t window) {
  return shape_rectangles(window, XCB_SHAPE_SK_INPUT);
}

std::optional<std::vector<XRect>> X11Probe::bounding_shape(std::uint32_t window) {
  return shape_rectangles(window, XCB_SHAPE_SK_BOUNDING);
}

// Nullopt means the request failed, whereas an empty vector means the region has no area.
// Coordinates are relative to the window's origin, not the root.
std::optional<std::vector<XRect>> X11Probe::shape_rectangles(std::uint32_t window,
                                                             std::uint8_t kind) {
  auto reply = xcb_shape_get_rectangles_reply(
      c_->conn, xcb_shape_get_rectangles(c_->conn, window, kind), nullptr);
  if (!reply) return std::nullopt;
  std::vector<XRect> out;
  const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply);
  for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i)
    out.push_back(XRect{r[i].x, r[i].y, r[i].width, r[i].height});
  std::free(reply);
  return out;
}

bool X11Probe::viewable(std::uint32_t window) {
  auto a = xcb_get_window_attributes_reply(c_->conn, xcb_get_window_attributes(c_->conn, window),
                                           nullptr);
  if (!a) return false;
  // Viewable requires the ancestors to be mapped too; a mapped window inside an unmapped parent
  // gives false.
  const bool v = a->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(a);
  return v;
}

}  // namespace quill::test
