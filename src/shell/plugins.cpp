#include "shell/plugins.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include "shell/components.h"
#include "shell/image.h"
#include "util/log.h"

namespace quill::shell {

namespace {

namespace fs = std::filesystem;

// Binding of a page's arguments, with the dispatcher's refusal texts.
template <class T>
std::expected<T, std::string> req(const CommandCall& call, const char* key) {
  if (!call.args.is_object() || !call.args.contains(key))
    return std::unexpected(fmt::format("command {} missing required key {}", call.name, key));
  auto v = util::value_as<T>(call.args[key]);
  if (!v)
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, v.error()));
  return v;
}

template <class T>
std::expected<std::optional<T>, std::string> opt(const CommandCall& call, const char* key) {
  if (!call.args.is_object() || !call.args.contains(key) || call.args[key].is_null())
    return std::optional<T>{};
  auto v = util::value_as<T>(call.args[key]);
  if (!v)
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, v.error()));
  return std::optional<T>(std::move(*v));
}

#define BIND(var, expr)            \
  auto var = (expr);               \
  if (!var) {                      \
    call.reply.error(var.error()); \
    return true;                   \
  }

void answer(const CommandCall& call, std::expected<void, std::string> r) {
  if (r) {
    call.reply.ok(nullptr);
  } else {
    call.reply.error(r.error());
  }
}

Json point_json(Point p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(Size s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json monitor_json(const Monitor& m) {
  return Json{
      {"name", m.name},
      {"position", point_json(m.position)},
      {"size", size_json(m.size)},
      {"workArea", {{"position", point_json(m.work_position)}, {"size", size_json(m.work_size)}}},
      {"scaleFactor", m.scale_factor}};
}

bool contains(const Monitor& m, Point p) {
  return p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
         p.y < m.position.y + m.size.height;
}

const Monitor* monitor_at(const std::vector<Monitor>& all, Point p) {
  for (const auto& m : all)
    if (contains(m, p)) return &m;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Resources

std::uint32_t Plugins::add(const std::string& label, Resource resource) {
  std::lock_guard lock(mutex_);
  const auto rid = next_rid_++;
  resources_[label].emplace(rid, std::move(resource));
  return rid;
}

std::optional<Plugins::Resource> Plugins::find(const std::string& label, std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto table = resources_.find(label);
  if (table == resources_.end()) return std::nullopt;
  auto it = table->second.find(rid);
  if (it == table->second.end()) return std::nullopt;
  return it->second;
}

bool Plugins::close(const std::string& label, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto table = resources_.find(label);
  return table != resources_.end() && table->second.erase(rid) > 0;
}

void Plugins::forget(const std::string& label) {
  std::vector<std::string> shortcuts;
  {
    std::lock_guard lock(mutex_);
    resources_.erase(label);
    for (auto it = shortcut_owner_.begin(); it != shortcut_owner_.end();) {
      if (it->second == label) {
        shortcuts.push_back(it->first);
        it = shortcut_owner_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (auto keys = app_.component<GlobalShortcuts>())
    for (const auto& s : shortcuts) (void)keys->unregister(s);
}

namespace {
std::string bad_rid(std::uint32_t rid, std::string_view what) {
  return fmt::format("resource id {} is not {} of this page", rid, what);
}
}  // namespace

// ---------------------------------------------------------------------------------------------

bool Plugins::handle(CommandCall& call) {
  std::string_view name = call.name;
  if (!name.starts_with("plugin:")) return false;
  name.remove_prefix(7);
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view family = name.substr(0, bar);
  const std::string_view op = name.substr(bar + 1);
  if (family == "window") return window_call(call, op);
  if (family == "webview") return webview_call(call, op);
  if (family == "app") return app_call(call, op);
  if (family == "image") return image_call(call, op);
  if (family == "menu") return menu_call(call, op);
  if (family == "tray") return tray_call(call, op);
  if (family == "path") return path_call(call, op);
  if (family == "store") return store_call(call, op);
  if (family == "global-shortcut") return shortcut_call(call, op);
  if (family == "resources" && op == "close") {
    BIND(rid, req<std::uint32_t>(call, "rid"));
    if (!close(call.window, *rid)) return call.reply.error(bad_rid(*rid, "a resource")), true;
    call.reply.ok(nullptr);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Windows and monitors

bool Plugins::window_call(CommandCall& call, std::string_view op) {
  if (op == "get_all_windows") return call.reply.ok(Json(app_.window_labels())), true;
  if (op == "available_monitors") {
    Json out = Json::array();
    for (const auto& m : app_.monitors()) out.push_back(monitor_json(m));
    return call.reply.ok(out), true;
  }
  if (op == "primary_monitor") {
    auto all = app_.monitors();
    return call.reply.ok(all.empty() ? Json(nullptr) : monitor_json(all.front())), true;
  }
  if (op == "monitor_from_point") {
    BIND(x, req<std::int32_t>(call, "x"));
    BIND(y, req<std::int32_t>(call, "y"));
    auto all = app_.monitors();
    const Monitor* m = monitor_at(all, {*x, *y});
    return call.reply.ok(m ? monitor_json(*m) : Json(nullptr)), true;
  }
  if (op == "cursor_position") return call.reply.ok(point_json(app_.cursor_position())), true;

  // The rest act on a window: the calling page's own unless it names another by label.
  BIND(label, opt<std::string>(call, "label"));
  auto window = app_.get_window(label->value_or(call.window));
  auto found = [&] {
    if (!window) call.reply.error("window not found");
    return window != nullptr;
  };

  using Op = std::function<std::expected<void, std::string>(Window&)>;
  const std::map<std::string_view, Op> plain = {
      {"show", [](Window& w) { return w.show(); }},
      {"hide", [](Window& w) { return w.hide(); }},
      {"set_focus", [](Window& w) { return w.set_focus(); }},
      {"internal_toggle_maximize", [](Window& w) { return w.toggle_maximize(); }}};
  if (auto it = plain.find(op); it != plain.end()) {
    if (found()) answer(call, it->second(*window));
    return true;
  }
  if (op == "set_always_on_top") {
    BIND(value, req<bool>(call, "value"));
    if (found()) answer(call, window->set_always_on_top(*value));
    return true;
  }
  if (op == "set_size" || op == "set_min_size") {
    BIND(width, req<std::int32_t>(call, "width"));
    BIND(height, req<std::int32_t>(call, "height"));
    if (found())
      answer(call, op == "set_size" ? window->set_size(*width, *height)
                                    : window->set_min_size(*width, *height));
    return true;
  }
  if (op == "set_position") {
    BIND(x, req<std::int32_t>(call, "x"));
    BIND(y, req<std::int32_t>(call, "y"));
    if (found()) answer(call, window->set_position(*x, *y));
    return true;
  }

  // Queries: one answer from what the window reports.
  using Query = std::function<Json(const WindowInfo&)>;
  const std::map<std::string_view, Query> queries = {
      {"inner_position", [](const WindowInfo& i) { return point_json(i.inner_position); }},
      {"outer_position", [](const WindowInfo& i) { return point_json(i.outer_position); }},
      {"inner_size", [](const WindowInfo& i) { return size_json(i.inner_size); }},
      {"outer_size", [](const WindowInfo& i) { return size_json(i.outer_size); }},
      {"scale_factor", [](const WindowInfo& i) { return Json(i.scale_factor); }},
      {"title", [](const WindowInfo& i) { return Json(i.title); }},
      {"is_visible", [](const WindowInfo& i) { return Json(i.visible); }},
      {"is_focused", [](const WindowInfo& i) { return Json(i.focused); }},
      {"is_enabled", [](const WindowInfo&) { return Json(true); }},
      {"is_decorated", [](const WindowInfo& i) { return Json(i.decorated); }},
      {"is_resizable", [](const WindowInfo& i) { return Json(i.resizable); }},
      {"is_maximizable", [](const WindowInfo& i) { return Json(i.maximizable); }},
      {"is_minimizable", [](const WindowInfo& i) { return Json(i.minimizable); }},
      {"is_closable", [](const WindowInfo& i) { return Json(i.closable); }},
      {"is_maximized", [](const WindowInfo& i) { return Json(i.maximized); }},
      {"is_minimized", [](const WindowInfo& i) { return Json(i.minimized); }},
      {"is_fullscreen", [](const WindowInfo& i) { return Json(i.fullscreen); }},
      {"is_always_on_top", [](const WindowInfo& i) { return Json(i.always_on_top); }}};
  if (auto it = queries.find(op); it != queries.end()) {
    if (found()) call.reply.ok(it->second(window->info()));
    return true;
  }
  if (op == "theme") {
    if (found()) call.reply.ok(app_.theme());
    return true;
  }
  if (op == "current_monitor") {
    if (!found()) return true;
    const WindowInfo info = window->info();
    auto all = app_.monitors();
    const Point centre{info.outer_position.x + info.outer_size.width / 2,
                       info.outer_position.y + info.outer_size.height / 2};
    const Monitor* m = monitor_at(all, centre);
    if (!m && !all.empty()) m = &all.front();
    call.reply.ok(m ? monitor_json(*m) : Json(nullptr));
    return true;
  }
  return false;
}

bool Plugins::webview_call(CommandCall& call, std::string_view op) {
  if (op == "get_all_webviews") {
    Json out = Json::array();
    for (const auto& label : app_.window_labels())
      out.push_back(Json{{"label", label}, {"windowLabel", label}});
    return call.reply.ok(out), true;
  }
  if (op != "webview_position" && op != "webview_size" && op != "internal_toggle_devtools")
    return false;
  BIND(label, opt<std::string>(call, "label"));
  auto window = app_.get_window(label->value_or(call.window));
  if (!window) return call.reply.error("web view not found"), true;
  // Each window has one web view filling what lies below its menu bar.
  if (op == "webview_position") return call.reply.ok(point_json({0, 0})), true;
  if (op == "webview_size") return call.reply.ok(size_json(window->info().inner_size)), true;
  answer(call, window->toggle_devtools());
  return true;
}

// ---------------------------------------------------------------------------------------------
// The application

bool Plugins::app_call(CommandCall& call, std::string_view op) {
  const auto& ctx = app_.context();
  if (op == "name") return call.reply.ok(ctx.product_name), true;
  if (op == "version") return call.reply.ok(ctx.version), true;
  if (op == "identifier") return call.reply.ok(ctx.identifier), true;
  // Not installed from a package format the shell knows of.
  if (op == "bundle_type") return call.reply.ok(nullptr), true;
  if (op == "shell_version") return call.reply.ok(std::string(SHELL_VERSION)), true;
  if (op == "set_app_theme") {
    BIND(theme, opt<std::string>(call, "theme"));
    if (*theme && **theme != "light" && **theme != "dark")
      return call.reply.error(fmt::format("unknown theme {}; use light, dark or null", **theme)),
             true;
    app_.set_theme(*theme);
    return call.reply.ok(nullptr), true;
  }
  // Application-level listeners (a phone's back button and the like): this desktop has no
  // such events, so a listener is kept by number and never called.
  if (op == "register_listener") {
    BIND(event, req<std::string>(call, "event"));
    std::lock_guard lock(mutex_);
    return call.reply.ok(next_listener_++), true;
  }
  if (op == "remove_listener") {
    BIND(event, req<std::string>(call, "event"));
    BIND(id, req<std::uint64_t>(call, "id"));
    return call.reply.ok(nullptr), true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Images: made from pixels, from bytes, or from a packed file of the interface. A page's path
// is looked up in the packed table only, never on the file system.

namespace {
std::expected<Image, std::string> packed_image(const App& app, const std::string& path) {
  std::optional<std::string> bytes;
  if (app.context().asset) bytes = app.context().asset(path);
  if (!bytes) return std::unexpected(fmt::format("{} is not a packed file of the app", path));
  return decode_image(*bytes);
}

std::expected<std::string, std::string> byte_array(const Json& v, std::string_view key,
                                                   std::string_view command) {
  if (!v.is_array())
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command,
                                       util::invalid_type(v, "a sequence")));
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    auto byte = util::value_as<std::uint8_t>(b);
    if (!byte)
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", key, command, byte.error()));
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}
}  // namespace

bool Plugins::image_call(CommandCall& call, std::string_view op) {
  if (op == "new" || op == "from_bytes") {
    const char* key = op == "new" ? "rgba" : "bytes";
    if (!call.args.is_object() || !call.args.contains(key))
      return call.reply.error(fmt::format("command {} missing required key {}", call.name, key)),
             true;
    BIND(bytes, byte_array(call.args[key], key, call.name));
    std::expected<Image, std::string> image;
    if (op == "new") {
      BIND(width, req<std::int32_t>(call, "width"));
      BIND(height, req<std::int32_t>(call, "height"));
      image = make_image(std::move(*bytes), *width, *height);
    } else {
      image = decode_image(*bytes);
    }
    if (!image) return call.reply.error(image.error()), true;
    return call.reply.ok(add(call.window, std::move(*image))), true;
  }
  if (op == "from_path") {
    BIND(path, req<std::string>(call, "path"));
    auto image = packed_image(app_, *path);
    if (!image) return call.reply.error(image.error()), true;
    return call.reply.ok(add(call.window, std::move(*image))), true;
  }
  if (op == "rgba" || op == "size") {
    BIND(rid, req<std::uint32_t>(call, "rid"));
    auto res = find(call.window, *rid);
    const Image* image = res ? std::get_if<Image>(&*res) : nullptr;
    if (!image) return call.reply.error(bad_rid(*rid, "an image")), true;
    if (op == "size")
      return call.reply.ok(Json{{"width", image->width}, {"height", image->height}}), true;
    Json bytes = Json::array();
    for (unsigned char c : image->rgba) bytes.push_back(c);
    return call.reply.ok(bytes), true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Menus

namespace {

std::optional<MenuKind> kind_from_name(std::string_view kind) {
  if (kind == "Menu") return MenuKind::menu;
  if (kind == "MenuItem" || kind == "Icon") return MenuKind::item;
  if (kind == "Check") return MenuKind::check;
  if (kind == "Submenu") return MenuKind::submenu;
  if (kind == "Predefined") return MenuKind::separator;  // refined by the options
  return std::nullopt;
}

Json item_ref(std::uint32_t rid, const MenuPtr& node) {
  return Json::array({rid, menu_kind_name(node->kind()), node->id()});
}

}  // namespace

bool Plugins::menu_call(CommandCall& call, std::string_view op) {
  MenuSet& menus = app_.menus();
  std::call_once(menus_hooked_, [&] {
    // A page's item, chosen by the user, is told to that page; "Quit" ends the app.
    menus.on_activate([this](const MenuNode& node) {
      if (node.kind() == MenuKind::quit) {
        app_.exit(0);
      } else if (!node.owner.empty()) {
        app_.emit_to(node.owner, "menu-event", Json{{"id", node.id()}});
      }
    });
  });

  // A node of this page's table from [rid, kind] (or {rid} with `kind` beside it).
  auto node_of =
      [&](const Json& ref) -> std::expected<std::pair<std::uint32_t, MenuPtr>, std::string> {
    std::optional<std::uint32_t> rid;
    if (ref.is_array() && !ref.empty() && ref[0].is_number_unsigned())
      rid = ref[0].get<std::uint32_t>();
    if (ref.is_number_unsigned()) rid = ref.get<std::uint32_t>();
    if (!rid)
      return std::unexpected(fmt::format("command {}: a menu item is [rid, kind]", call.name));
    auto res = find(call.window, *rid);
    const MenuPtr* node = res ? std::get_if<MenuPtr>(&*res) : nullptr;
    if (!node) return std::unexpected(bad_rid(*rid, "a menu or menu item"));
    return std::make_pair(*rid, *node);
  };

  // Makes a node from a kind and its options; nested items come as specs or as [rid, kind].
  std::function<std::expected<std::pair<std::uint32_t, MenuPtr>, std::string>(std::string_view,
                                                                              const Json&)>
      make = [&](std::string_view kind_name, const Json& options)
      -> std::expected<std::pair<std::uint32_t, MenuPtr>, std::string> {
    auto kind = kind_from_name(kind_name);
    if (!kind) return std::unexpected(fmt::format("unknown menu kind {}", kind_name));
    const Json o = options.is_object() ? options : Json::object();
    if (*kind == MenuKind::separator) {
      const std::string item =
          o.contains("item") && o["item"].is_string() ? o["item"].get<std::string>() : "Separator";
      if (item == "Quit") {
        kind = MenuKind::quit;
      } else if (item != "Separator") {
        return std::unexpected(
            fmt::format("the predefined item {} isn't available on Linux; "
                        "use Separator, Quit or a MenuItem of your own",
                        item));
      }
    }
    std::string text = o.value("text", "");
    if (*kind == MenuKind::quit && text.empty()) text = "Quit " + app_.context().product_name;
    auto node = menus.make(*kind, o.value("id", ""), text);
    node->owner = call.window;
    if (o.contains("enabled") && o["enabled"].is_boolean())
      menus.set_enabled(node, o["enabled"].get<bool>());
    if (*kind == MenuKind::check && o.value("checked", false)) (void)menus.set_checked(node, true);
    if (o.contains("accelerator") && o["accelerator"].is_string())
      menus.set_accelerator(node, o["accelerator"].get<std::string>());
    if (o.contains("icon") && !o["icon"].is_null()) {
      std::expected<Image, std::string> icon =
          std::unexpected("an icon is an image rid or a packed path");
      if (o["icon"].is_string()) icon = packed_image(app_, o["icon"].get<std::string>());
      if (o["icon"].is_number_unsigned()) {
        auto res = find(call.window, o["icon"].get<std::uint32_t>());
        if (auto* img = res ? std::get_if<Image>(&*res) : nullptr) icon = *img;
      }
      if (!icon) return std::unexpected(icon.error());
      menus.set_icon(node, *icon);
    }
    if (o.contains("items") && o["items"].is_array()) {
      for (const auto& item : o["items"]) {
        std::expected<std::pair<std::uint32_t, MenuPtr>, std::string> child;
        if (item.is_object()) {
          std::string k = item.value("kind", "");
          if (k.empty())
            k = item.contains("items")     ? "Submenu"
                : item.contains("item")    ? "Predefined"
                : item.contains("checked") ? "Check"
                                           : "MenuItem";
          child = make(k, item);
        } else {
          child = node_of(item);
        }
        if (!child) return std::unexpected(child.error());
        if (auto r = menus.insert(node, child->second); !r) return std::unexpected(r.error());
      }
    }
    return std::make_pair(add(call.window, node), node);
  };

  if (op == "new") {
    BIND(kind, req<std::string>(call, "kind"));
    auto made = make(*kind, call.args.value("options", Json::object()));
    if (!made) return call.reply.error(made.error()), true;
    return call.reply.ok(Json::array({made->first, made->second->id()})), true;
  }
  if (op == "create_default") {
    const std::string product = app_.context().product_name;
    auto made = make(
        "Menu",
        Json{{"items", Json::array({Json{{"kind", "Submenu"},
                                         {"text", product},
                                         {"items", Json::array({Json{{"item", "Quit"}}})}}})}});
    if (!made) return call.reply.error(made.error()), true;
    return call.reply.ok(Json::array({made->first, made->second->id()})), true;
  }
  if (op == "set_as_help_menu_for_nsapp" || op == "set_as_windows_menu_for_nsapp")
    return call.reply.error(
               fmt::format("{} is a macOS menu role; Linux menus have no such role", op)),
           true;

  static const std::set<std::string_view> on_node = {
      "append",     "prepend",         "insert",
      "remove",     "remove_at",       "items",
      "get",        "popup",           "text",
      "set_text",   "is_enabled",      "set_enabled",
      "is_checked", "set_checked",     "set_accelerator",
      "set_icon",   "set_as_app_menu", "set_as_window_menu"};
  if (!on_node.contains(op)) return false;
  BIND(rid, req<std::uint32_t>(call, "rid"));
  auto self = node_of(Json(*rid));
  if (!self) return call.reply.error(self.error()), true;
  const MenuPtr& node = self->second;

  if (op == "append" || op == "prepend" || op == "insert") {
    if (!call.args.contains("items"))
      return call.reply.error(fmt::format("command {} missing required key items", call.name)),
             true;
    Json items = call.args["items"];
    if (!items.is_array() || (!items.empty() && items[0].is_number())) items = Json::array({items});
    std::optional<std::size_t> at;
    if (op == "prepend") at = 0;
    if (op == "insert") {
      BIND(position, req<std::uint32_t>(call, "position"));
      at = *position;
    }
    for (const auto& item : items) {
      auto child = item.is_object() ? make(item.value("kind", "MenuItem"), item) : node_of(item);
      if (!child) return call.reply.error(child.error()), true;
      if (auto r = menus.insert(node, child->second, at); !r)
        return call.reply.error(r.error()), true;
      if (at) ++*at;
    }
    return call.reply.ok(nullptr), true;
  }
  if (op == "remove") {
    if (!call.args.contains("item"))
      return call.reply.error(fmt::format("command {} missing required key item", call.name)), true;
    auto child = node_of(call.args["item"]);
    if (!child) return call.reply.error(child.error()), true;
    return answer(call, menus.remove(node, child->second)), true;
  }
  if (op == "remove_at") {
    BIND(position, req<std::uint32_t>(call, "position"));
    auto removed = menus.remove_at(node, *position);
    if (!removed) return call.reply.error(removed.error()), true;
    if (!*removed) return call.reply.ok(nullptr), true;
    return call.reply.ok(item_ref(add(call.window, *removed), *removed)), true;
  }
  if (op == "items") {
    Json out = Json::array();
    for (const auto& child : menus.items(node))
      out.push_back(item_ref(add(call.window, child), child));
    return call.reply.ok(out), true;
  }
  if (op == "get") {
    BIND(id, req<std::string>(call, "id"));
    auto found = menus.find(node, *id);
    return call.reply.ok(found ? item_ref(add(call.window, found), found) : Json(nullptr)), true;
  }
  if (op == "popup") {
    BIND(window_label, opt<std::string>(call, "window"));
    auto window = app_.get_window(window_label->value_or(call.window));
    if (!window) return call.reply.error("window not found"), true;
    std::optional<Point> at;
    if (call.args.contains("at") && call.args["at"].is_object())
      at = Point{call.args["at"].value("x", 0), call.args["at"].value("y", 0)};
    return answer(call, window->popup_menu(node, at)), true;
  }
  if (op == "text") return call.reply.ok(menus.text(node)), true;
  if (op == "set_text") {
    BIND(text, req<std::string>(call, "text"));
    menus.set_text(node, *text);
    return call.reply.ok(nullptr), true;
  }
  if (op == "is_enabled") return call.reply.ok(menus.enabled(node)), true;
  if (op == "set_enabled") {
    BIND(enabled, req<bool>(call, "enabled"));
    menus.set_enabled(node, *enabled);
    return call.reply.ok(nullptr), true;
  }
  if (op == "is_checked") {
    auto checked = menus.checked(node);
    if (!checked) return call.reply.error(checked.error()), true;
    return call.reply.ok(*checked), true;
  }
  if (op == "set_checked") {
    BIND(checked, req<bool>(call, "checked"));
    return answer(call, menus.set_checked(node, *checked)), true;
  }
  if (op == "set_accelerator") {
    BIND(accelerator, opt<std::string>(call, "accelerator"));
    menus.set_accelerator(node, accelerator->value_or(""));
    return call.reply.ok(nullptr), true;
  }
  if (op == "set_icon") {
    std::optional<Image> icon;
    if (call.args.contains("icon") && !call.args["icon"].is_null()) {
      const Json& v = call.args["icon"];
      if (v.is_string()) {
        auto image = packed_image(app_, v.get<std::string>());
        if (!image) return call.reply.error(image.error()), true;
        icon = *image;
      } else if (v.is_number_unsigned()) {
        auto res = find(call.window, v.get<std::uint32_t>());
        const Image* image = res ? std::get_if<Image>(&*res) : nullptr;
        if (!image) return call.reply.error(bad_rid(v.get<std::uint32_t>(), "an image")), true;
        icon = *image;
      } else {
        return call.reply.error("an icon is an image rid, a packed path or null"), true;
      }
    }
    menus.set_icon(node, std::move(icon));
    return call.reply.ok(nullptr), true;
  }
  if (node->kind() != MenuKind::menu)
    return call.reply.error("only a menu can be a window's menu bar"), true;
  if (op == "set_as_app_menu") {
    // Linux has no application-wide menu bar: every window gets the menu.
    for (const auto& label : app_.window_labels())
      if (auto w = app_.get_window(label))
        if (auto r = w->set_menu(node); !r) return call.reply.error(r.error()), true;
    return call.reply.ok(nullptr), true;
  }
  BIND(window_label, opt<std::string>(call, "window"));
  auto window = app_.get_window(window_label->value_or(call.window));
  if (!window) return call.reply.error("window not found"), true;
  answer(call, window->set_menu(node));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tray icons

bool Plugins::tray_call(CommandCall& call, std::string_view op) {
  auto tray = app_.component<Tray>();
  static const std::set<std::string_view> ops = {"new",
                                                 "get_by_id",
                                                 "remove_by_id",
                                                 "set_icon",
                                                 "set_icon_as_template",
                                                 "set_menu",
                                                 "set_show_menu_on_left_click",
                                                 "set_temp_dir_path",
                                                 "set_title",
                                                 "set_tooltip",
                                                 "set_visible"};
  if (!ops.contains(op)) return false;
  if (!tray) return call.reply.error("the tray is not available"), true;

  auto image_of = [&](const Json& v) -> std::expected<std::optional<Image>, std::string> {
    if (v.is_null()) return std::optional<Image>{};
    if (v.is_string()) {
      auto image = packed_image(app_, v.get<std::string>());
      if (!image) return std::unexpected(image.error());
      return std::optional<Image>(std::move(*image));
    }
    if (v.is_number_unsigned()) {
      auto res = find(call.window, v.get<std::uint32_t>());
      if (const Image* image = res ? std::get_if<Image>(&*res) : nullptr)
        return std::optional<Image>(*image);
      return std::unexpected(bad_rid(v.get<std::uint32_t>(), "an image"));
    }
    return std::unexpected("an icon is an image rid, a packed path or null");
  };
  auto menu_of = [&](const Json& v) -> std::expected<MenuPtr, std::string> {
    if (v.is_null()) return MenuPtr{};
    std::optional<std::uint32_t> rid;
    if (v.is_array() && !v.empty() && v[0].is_number_unsigned()) rid = v[0].get<std::uint32_t>();
    if (v.is_number_unsigned()) rid = v.get<std::uint32_t>();
    auto res = rid ? find(call.window, *rid) : std::nullopt;
    const MenuPtr* menu = res ? std::get_if<MenuPtr>(&*res) : nullptr;
    if (!menu) return std::unexpected("a tray menu is a menu's [rid, kind]");
    return *menu;
  };

  if (op == "new") {
    const Json o = call.args.value("options", Json::object());
    TrayOptions options;
    options.id = o.value("id", "");
    options.tooltip = o.value("tooltip", "");
    options.title = o.value("title", "");
    if (o.contains("icon")) {
      auto icon = image_of(o["icon"]);
      if (!icon) return call.reply.error(icon.error()), true;
      options.icon = *icon;
    }
    if (o.contains("menu")) {
      auto menu = menu_of(o["menu"]);
      if (!menu) return call.reply.error(menu.error()), true;
      options.menu = *menu;
    }
    auto id = tray->create(std::move(options));
    if (!id) return call.reply.error(id.error()), true;
    if (o.contains("tempDirPath") && o["tempDirPath"].is_string())
      if (auto r = tray->set_temp_dir(*id, o["tempDirPath"].get<std::string>()); !r) {
        (void)tray->remove(*id);
        return call.reply.error(r.error()), true;
      }
    const bool left = o.value("showMenuOnLeftClick", o.value("menuOnLeftClick", true));
    (void)tray->set_menu_on_left_click(*id, left);
    return call.reply.ok(Json::array({add(call.window, TrayRef{*id}), *id})), true;
  }
  if (op == "get_by_id" || op == "remove_by_id") {
    BIND(id, req<std::string>(call, "id"));
    if (op == "remove_by_id") return answer(call, tray->remove(*id)), true;
    return call.reply.ok(tray->exists(*id) ? Json(add(call.window, TrayRef{*id})) : Json(nullptr)),
           true;
  }
  BIND(rid, req<std::uint32_t>(call, "rid"));
  auto res = find(call.window, *rid);
  const TrayRef* ref = res ? std::get_if<TrayRef>(&*res) : nullptr;
  if (!ref) return call.reply.error(bad_rid(*rid, "a tray icon")), true;
  const std::string id = ref->id;
  if (op == "set_icon") {
    auto icon = image_of(call.args.value("icon", Json(nullptr)));
    if (!icon) return call.reply.error(icon.error()), true;
    return answer(call, tray->set_icon(id, *icon)), true;
  }
  // Template icons are a macOS look; Linux tray icons show as they are drawn.
  if (op == "set_icon_as_template") {
    BIND(as_template, req<bool>(call, "asTemplate"));
    return answer(call, tray->exists(id) ? std::expected<void, std::string>{}
                                         : std::unexpected("no tray icon with id " + id)),
           true;
  }
  if (op == "set_menu") {
    auto menu = menu_of(call.args.value("menu", Json(nullptr)));
    if (!menu) return call.reply.error(menu.error()), true;
    return answer(call, tray->set_menu(id, *menu)), true;
  }
  if (op == "set_show_menu_on_left_click") {
    BIND(on_left, req<bool>(call, "onLeft"));
    return answer(call, tray->set_menu_on_left_click(id, *on_left)), true;
  }
  if (op == "set_temp_dir_path") {
    BIND(path, req<std::string>(call, "path"));
    return answer(call, tray->set_temp_dir(id, *path)), true;
  }
  if (op == "set_title" || op == "set_tooltip") {
    BIND(text, opt<std::string>(call, op == "set_title" ? "title" : "tooltip"));
    return answer(call, op == "set_title" ? tray->set_title(id, text->value_or(""))
                                          : tray->set_tooltip(id, text->value_or(""))),
           true;
  }
  BIND(visible, req<bool>(call, "visible"));
  answer(call, tray->set_visible(id, *visible));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Paths: names of folders and lexical path work. Nothing here reads or writes the file system.

namespace {

fs::path env_dir(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return v;
  return fallback;
}

std::optional<fs::path> special(GUserDirectory dir) {
  const char* p = g_get_user_special_dir(dir);
  if (!p) return std::nullopt;
  return fs::path(p);
}

std::expected<fs::path, std::string> base_directory(std::string_view name, const std::string& id) {
  const char* home_env = std::getenv("HOME");
  if (!home_env || !*home_env) return std::unexpected("no home folder");
  const fs::path home = home_env;
  const fs::path data = env_dir("XDG_DATA_HOME", home / ".local/share");
  const fs::path config = env_dir("XDG_CONFIG_HOME", home / ".config");
  const fs::path cache = env_dir("XDG_CACHE_HOME", home / ".cache");
  const fs::path state = env_dir("XDG_STATE_HOME", home / ".local/state");
  auto user = [&](GUserDirectory d, const char* fallback) -> fs::path {
    return special(d).value_or(home / fallback);
  };
  if (name == "home") return home;
  if (name == "data" || name == "localData") return data;
  if (name == "config") return config;
  if (name == "cache") return cache;
  if (name == "appData" || name == "appLocalData") return data / id;
  if (name == "appConfig") return config / id;
  if (name == "appCache") return cache / id;
  if (name == "appLog") return state / id;
  if (name == "audio") return user(G_USER_DIRECTORY_MUSIC, "Music");
  if (name == "desktop") return user(G_USER_DIRECTORY_DESKTOP, "Desktop");
  if (name == "document") return user(G_USER_DIRECTORY_DOCUMENTS, "Documents");
  if (name == "download") return user(G_USER_DIRECTORY_DOWNLOAD, "Downloads");
  if (name == "picture") return user(G_USER_DIRECTORY_PICTURES, "Pictures");
  if (name == "public") return user(G_USER_DIRECTORY_PUBLIC_SHARE, "Public");
  if (name == "template") return user(G_USER_DIRECTORY_TEMPLATES, "Templates");
  if (name == "video") return user(G_USER_DIRECTORY_VIDEOS, "Videos");
  if (name == "font") return data / "fonts";
  if (name == "executable") return home / ".local/bin";
  if (name == "temp") return env_dir("TMPDIR", "/tmp");
  if (name == "runtime") {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (!run || *run != '/') return std::unexpected("no runtime folder");
    return fs::path(run);
  }
  if (name == "resource") {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("the program's folder is unknown");
    return exe.parent_path();
  }
  return std::unexpected(fmt::format("unknown folder {}", name));
}

std::string text_of(const fs::path& p) { return p.string(); }

}  // namespace

bool Plugins::path_call(CommandCall& call, std::string_view op) {
  if (op == "resolve_directory") {
    BIND(directory, req<std::string>(call, "directory"));
    BIND(path, opt<std::string>(call, "path"));
    auto base = base_directory(*directory, app_.context().identifier);
    if (!base) return call.reply.error(base.error()), true;
    if (!*path || (*path)->empty()) return call.reply.ok(text_of(*base)), true;
    const fs::path joined = lexical_normal(*base / **path);
    if (fs::path(**path).is_absolute() || !lexically_inside(joined, *base))
      return call.reply.error(fmt::format("{} is not inside the folder", **path)), true;
    return call.reply.ok(text_of(joined)), true;
  }
  if (op == "resolve" || op == "join") {
    BIND(paths, req<std::vector<std::string>>(call, "paths"));
    fs::path out;
    if (op == "resolve") {
      std::error_code ec;
      out = fs::current_path(ec);
    }
    for (const auto& p : *paths) out /= p;
    return call.reply.ok(text_of(lexical_normal(out))), true;
  }
  static const std::set<std::string_view> single = {"normalize", "dirname", "extname", "basename",
                                                    "is_absolute"};
  if (!single.contains(op)) return false;
  BIND(path, req<std::string>(call, "path"));
  const fs::path p(*path);
  if (op == "normalize") return call.reply.ok(p.empty() ? "." : text_of(lexical_normal(p))), true;
  if (op == "is_absolute") return call.reply.ok(p.is_absolute()), true;
  if (op == "dirname") {
    auto parent = fs::path(*path).lexically_normal();
    if (parent.has_filename() || parent.string().size() > 1) parent = parent.parent_path();
    if (parent.empty()) return call.reply.error(fmt::format("{} has no folder", *path)), true;
    return call.reply.ok(text_of(parent)), true;
  }
  if (op == "extname") {
    const auto ext = p.filename().extension().string();
    if (ext.empty()) return call.reply.error(fmt::format("{} has no extension", *path)), true;
    return call.reply.ok(ext.substr(1)), true;
  }
  BIND(ext, opt<std::string>(call, "ext"));
  std::string base = p.filename().string();
  if (base.empty()) base = p.parent_path().filename().string();
  if (*ext && base.size() > (*ext)->size() && base.ends_with(**ext))
    base.resize(base.size() - (*ext)->size());
  call.reply.ok(base);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The settings store. There is one store, "settings.json"; pages name it by that file name,
// which never becomes a path of their choosing.

bool Plugins::store_call(CommandCall& call, std::string_view op) {
  static const std::set<std::string_view> ops = {"load",    "get_store", "get",    "set",  "has",
                                                 "delete",  "clear",     "reset",  "keys", "values",
                                                 "entries", "length",    "reload", "save"};
  if (!ops.contains(op)) return false;
  auto store = app_.component<SettingsStore>();
  if (!store) return call.reply.error("the settings store is not available"), true;

  if (op == "load" || op == "get_store") {
    BIND(path, req<std::string>(call, "path"));
    if (*path != SETTINGS_FILE)
      return call.reply.error(
                 fmt::format("{} is not a store of this app; use {}", *path, SETTINGS_FILE)),
             true;
    std::optional<std::uint32_t> existing;
    {
      std::lock_guard lock(mutex_);
      if (auto table = resources_.find(call.window); table != resources_.end())
        for (const auto& [rid, res] : table->second)
          if (std::holds_alternative<StoreRef>(res)) existing = rid;
    }
    if (op == "get_store") return call.reply.ok(existing ? Json(*existing) : Json(nullptr)), true;
    const Json options = call.args.value("options", Json::object());
    if (options.contains("defaults")) store->set_defaults(options["defaults"]);
    if (options.contains("autoSave")) {
      const Json& a = options["autoSave"];
      store->set_autosave(a.is_boolean() ? a.get<bool>() : a.is_number() && a.get<double>() > 0);
    }
    return call.reply.ok(existing ? *existing : add(call.window, StoreRef{})), true;
  }
  BIND(rid, req<std::uint32_t>(call, "rid"));
  auto res = find(call.window, *rid);
  if (!res || !std::holds_alternative<StoreRef>(*res))
    return call.reply.error(bad_rid(*rid, "a store")), true;

  if (op == "get" || op == "has" || op == "delete" || op == "set") {
    BIND(key, req<std::string>(call, "key"));
    if (op == "get") {
      auto v = store->get(*key);
      return call.reply.ok(v ? Json::array({*v, true}) : Json::array({nullptr, false})), true;
    }
    if (op == "has") return call.reply.ok(store->get(*key).has_value()), true;
    if (op == "delete") return call.reply.ok(store->remove(*key)), true;
    if (!call.args.contains("value"))
      return call.reply.error(fmt::format("command {} missing required key value", call.name)),
             true;
    store->set(*key, call.args["value"]);
    return call.reply.ok(nullptr), true;
  }
  if (op == "clear") return store->clear(), call.reply.ok(nullptr), true;
  if (op == "reset") return store->reset(), call.reply.ok(nullptr), true;
  if (op == "save") return answer(call, store->save()), true;
  if (op == "reload") return answer(call, store->reload()), true;
  const Json all = store->entries();
  Json out = Json::array();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (op == "keys") out.push_back(it.key());
    if (op == "values") out.push_back(*it);
    if (op == "entries") out.push_back(Json::array({it.key(), *it}));
  }
  if (op == "length") return call.reply.ok(all.size()), true;
  call.reply.ok(out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Global shortcuts of pages: each registration belongs to the page that made it; its presses
// and releases go to that page only ("global-shortcut" {"shortcut", "state"}), and only that
// page can unregister it.

bool Plugins::shortcut_call(CommandCall& call, std::string_view op) {
  if (op != "register" && op != "unregister" && op != "is_registered") return false;
  auto keys = app_.component<GlobalShortcuts>();
  if (!keys) return call.reply.error("global shortcuts are not available"), true;
  if (op == "is_registered") {
    BIND(shortcut, req<std::string>(call, "shortcut"));
    return call.reply.ok(keys->is_registered(*shortcut)), true;
  }
  std::vector<std::string> shortcuts;
  if (call.args.is_object() && call.args.contains("shortcut")) {
    BIND(one, req<std::string>(call, "shortcut"));
    shortcuts.push_back(*one);
  } else {
    BIND(many, req<std::vector<std::string>>(call, "shortcuts"));
    shortcuts = std::move(*many);
  }
  const std::string page = call.window;
  if (op == "unregister") {
    for (const auto& s : shortcuts) {
      std::lock_guard lock(mutex_);
      auto it = shortcut_owner_.find(s);
      if (it == shortcut_owner_.end() || it->second != page)
        return call.reply.error(fmt::format("{} was not registered by this window", s)), true;
    }
    for (const auto& s : shortcuts) {
      {
        std::lock_guard lock(mutex_);
        shortcut_owner_.erase(s);
      }
      if (auto r = keys->unregister(s); !r) return call.reply.error(r.error()), true;
    }
    return call.reply.ok(nullptr), true;
  }
  std::vector<std::string> done;
  for (const auto& s : shortcuts) {
    App* app = &app_;
    auto r = keys->register_shortcut(s, [app, page, s](std::string_view, ShortcutState state) {
      auto emit = [&](const char* word) {
        app->emit_to(page, "global-shortcut", Json{{"shortcut", s}, {"state", word}});
      };
      // A press with no release to follow is both for the page.
      if (state != ShortcutState::released) emit("Pressed");
      if (state != ShortcutState::pressed) emit("Released");
    });
    if (!r) {
      // All or nothing: what this call registered goes again.
      for (const auto& d : done) {
        (void)keys->unregister(d);
        std::lock_guard lock(mutex_);
        shortcut_owner_.erase(d);
      }
      return call.reply.error(r.error()), true;
    }
    std::lock_guard lock(mutex_);
    shortcut_owner_[s] = page;
    done.push_back(s);
  }
  call.reply.ok(nullptr);
  return true;
}

}  // namespace quill::shell
