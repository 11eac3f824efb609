/*
 * Answers a page's calls named "plugin:family|operation". handle() splits the name and picks the
 * family's handler table, or a method of its own where the operations share a first step. A
 * handler reads its arguments with req, opt or arg, works on the app or a component, and replies.
 * False from handle() means the operation is unknown and nothing was replied; true means a reply
 * was given, good or bad. What a page makes is filed under its window label and named by rid, so
 * another page's rid finds nothing. mutex_ guards these tables, the shortcut owners and the
 * counters.
 */
#include "shell/plugins.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <type_traits>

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

// The value of a key the call must carry, whatever its type.
std::expected<const Json*, std::string> arg(const CommandCall& call, const char* key) {
  // A key that holds null counts as present here, unlike in opt(). The pointer given back reaches
  // into call.args, so it is good only while the call lives.
  if (!call.args.is_object() || !call.args.contains(key))
    return std::unexpected(fmt::format("command {} missing required key {}", call.name, key));
  return &call.args[key];
}

// Reads a key that must be there and must convert to T. A missing key keeps the refusal from
// arg(); a wrong type is refused with the key and the full command name, such as "invalid args
// `width` for command `plugin:window|set_size`", followed by the converter's own words.
template <class T>
std::expected<T, std::string> req(const CommandCall& call, const char* key) {
  auto given = arg(call, key);
  if (!given) return std::unexpected(given.error());
  auto v = util::value_as<T>(**given);
  if (!v)
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, v.error()));
  return v;
}

// Missing and null both give an empty optional, while a value of the wrong type is still an error.
// The result therefore has two layers: the outer one says whether the argument was acceptable, the
// inner one whether it was given, which is why callers write `**theme` for the text itself.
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

// Binds `var` to what `expr` gives, or answers the call with its error.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return call.reply.error(var.error())

// Ends a call whose operation has no value to give: success is answered with null, failure with
// the operation's own text.
bool answer(const CommandCall& call, std::expected<void, std::string> r) {
  return r ? call.reply.ok(nullptr) : call.reply.error(r.error());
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

// The right and bottom edges are outside: a monitor at x 0 with width 1920 holds 1919 but not
// 1920. Of two monitors side by side, only one claims a point on their border.
bool contains(const Monitor& m, Point p) {
  return p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
         p.y < m.position.y + m.size.height;
}

// The pointer reaches into `all`, so the caller must keep that vector in a variable while it uses
// the result. Where monitors overlap, the first in the list wins.
const Monitor* monitor_at(const std::vector<Monitor>& all, Point p) {
  for (const auto& m : all)
    if (contains(m, p)) return &m;
  return nullptr;
}

// A packed file of the interface as an image; a page's path never reaches the file system.
std::expected<Image, std::string> packed_image(const App& app, const std::string& path) {
  std::optional<std::string> bytes;
  // The lookup function may be unset; the path is then refused in the same way as one that isn't
  // packed.
  if (app.context().asset) bytes = app.context().asset(path);
  if (!bytes) return std::unexpected(fmt::format("{} is not a packed file of the app", path));
  return decode_image(*bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Resources

std::uint32_t Plugins::add(const std::string& label, Resource resource) {
  std::lock_guard lock(mutex_);
  // One counter serves all pages, so two pages don't hold the same rid for different things, and a
  // closed rid isn't given to a later resource, short of the counter wrapping.
  const auto rid = next_rid_++;
  resources_[label].emplace(rid, std::move(resource));
  return rid;
}

// Gives a copy, so the caller can go on using the resource after the lock is released, even if the
// rid is closed meanwhile. The copy of a menu node is a shared pointer to the same node.
std::optional<Plugins::Resource> Plugins::find(const std::string& label, std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto table = resources_.find(label);
  if (table == resources_.end()) return std::nullopt;
  auto it = table->second.find(rid);
  if (it == table->second.end()) return std::nullopt;
  return it->second;
}

// False covers both a page that has no table and a rid that its table doesn't hold.
bool Plugins::close(const std::string& label, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto table = resources_.find(label);
  return table != resources_.end() && table->second.erase(rid) > 0;
}

// Drops what a window held, in two steps. Under the lock its resources go and its shortcuts are
// moved into a local list; the shortcuts are then unregistered with the lock released, so mutex_
// isn't held while the component works.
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
  // Without the component there is nothing to unregister, but the owner entries above are gone
  // either way.
  if (auto keys = app_.component<GlobalShortcuts>())
    for (const auto& s : shortcuts) (void)keys->unregister(s);
}

// ---------------------------------------------------------------------------------------------
// A page's call as the handlers see it: its arguments and reply, the app, and the calling page's
// own resources.

struct Plugins::Page {
  // Both members are references, so a Page must not outlive the call it was built for. The
  // dispatching methods build one on the stack for each call.
  Plugins& plugins;
  CommandCall& call;

  App& app() const { return plugins.app_; }
  // Files the resource under the calling window's label; a handler can't choose another page's
  // table through this.
  std::uint32_t add(Resource resource) const {
    return plugins.add(call.window, std::move(resource));
  }
  // The page's resource `rid` when it is a T.
  template <class T>
  std::optional<T> get(std::uint32_t rid) const {
    // An unknown rid and one that holds another type both give none, so a menu's rid passed where
    // an image is wanted is refused just like a made-up number. `held` points into `res`, hence
    // the copy on return.
    auto res = plugins.find(call.window, rid);
    const T* held = res ? std::get_if<T>(&*res) : nullptr;
    return held ? std::optional<T>(*held) : std::nullopt;
  }
  bool close(std::uint32_t rid) const { return plugins.close(call.window, rid); }
  // The page's settings store handle, when it loaded the store.
  std::optional<std::uint32_t> store_rid() const {
    // The table is walked because the page may ask for its store without naming a rid. load_store
    // hands back the rid found here instead of adding a second handle.
    std::lock_guard lock(plugins.mutex_);
    std::optional<std::uint32_t> found;
    if (auto table = plugins.resources_.find(call.window); table != plugins.resources_.end())
      for (const auto& [rid, res] : table->second)
        if (std::holds_alternative<StoreRef>(res)) found = rid;
    return found;
  }
  // Listener numbers run apart from rids: a listener isn't a resource and can't be closed as one.
  std::uint64_t next_listener() const {
    std::lock_guard lock(plugins.mutex_);
    return plugins.next_listener_++;
  }
  // Which page registered a global shortcut.
  std::optional<std::string> shortcut_owner(const std::string& shortcut) const {
    // The key is the shortcut's text just as the page wrote it; nothing here brings two spellings
    // of one shortcut together.
    std::lock_guard lock(plugins.mutex_);
    auto it = plugins.shortcut_owner_.find(shortcut);
    if (it == plugins.shortcut_owner_.end()) return std::nullopt;
    return it->second;
  }
  void own_shortcut(const std::string& shortcut) const {
    std::lock_guard lock(plugins.mutex_);
    plugins.shortcut_owner_[shortcut] = call.window;
  }
  void disown_shortcut(const std::string& shortcut) const {
    std::lock_guard lock(plugins.mutex_);
    plugins.shortcut_owner_.erase(shortcut);
  }
};

namespace {

using Page = Plugins::Page;

// The text is the same whether the rid is unknown or names something of another type, e.g.
// "resource id 4 is not an image of this page".
std::string bad_rid(std::uint32_t rid, std::string_view what) {
  return fmt::format("resource id {} is not {} of this page", rid, what);
}

// The one reading of an icon a page gives (menu items, the tray): a packed file's path, one of
// its images by rid, or null for none.
std::expected<std::optional<Image>, std::string> icon_arg(const Page& page, const Json& v) {
  // The result tells three cases apart: an error for a bad icon, an empty optional for a wanted
  // "no icon", and an image. Callers that take null as "clear the icon" rely on the middle one.
  if (v.is_null()) return std::optional<Image>{};
  if (v.is_string()) {
    auto image = packed_image(page.app(), v.get<std::string>());
    if (!image) return std::unexpected(image.error());
    return std::optional<Image>(std::move(*image));
  }
  if (v.is_number_unsigned()) {
    const auto rid = v.get<std::uint32_t>();
    if (auto image = page.get<Image>(rid)) return image;
    return std::unexpected(bad_rid(rid, "an image"));
  }
  // Reached by negative numbers, fractions, booleans, arrays and objects.
  return std::unexpected("an icon is an image rid, a packed path or null");
}

// The rid of a menu or menu item as a page names it: [rid, kind] or the rid alone.
std::optional<std::uint32_t> menu_rid(const Json& ref) {
  // Only the first element is read. [7, "Check"] gives 7 whatever node 7 really is, and the
  // three-part [rid, kind, id] that item_ref makes is accepted as well.
  if (ref.is_array() && !ref.empty() && ref[0].is_number_unsigned())
    return ref[0].get<std::uint32_t>();
  if (ref.is_number_unsigned()) return ref.get<std::uint32_t>();
  return std::nullopt;
}

// A handler answers its call, and gives what the answer gave (whether it went out).
using Handler = bool (*)(Page&);
using Handlers = std::map<std::string_view, Handler>;

// Runs the handler of `op` in `table`; false when it has none.
template <class Table, class... Args>
bool run(const Table& table, std::string_view op, Args&&... args) {
  auto it = table.find(op);
  if (it == table.end()) return false;
  // What the handler gives is dropped on purpose: true from here says that the operation is known
  // and was run, not that it succeeded.
  it->second(std::forward<Args>(args)...);
  return true;
}

// A component's operations (the tray's, the settings store's): those on the component itself,
// and those on a handle of it in the page's table (a `Ref`, called `handle` in a refusal).
template <class Component, class Ref>
struct ComponentCalls {
  const char* unavailable;  // the refusal where the app has no such component
  // The words that go into bad_rid's text, as in "resource id 4 is not a tray icon of this page".
  const char* handle;
  std::map<std::string_view, bool (*)(Page&, Component&)> on_component;
  std::map<std::string_view, bool (*)(Page&, Component&, const Ref&)> on_handle;
};

template <class Component, class Ref>
bool run(const ComponentCalls<Component, Ref>& family, std::string_view op, Page& page) {
  // Both tables are searched before anything else, so an unknown operation gives false even where
  // the component is missing, and a known one is told that the component is missing before its
  // arguments are looked at.
  const auto plain = family.on_component.find(op);
  const auto held = family.on_handle.find(op);
  if (plain == family.on_component.end() && held == family.on_handle.end()) return false;
  auto& call = page.call;
  auto component = page.app().template component<Component>();
  if (!component) return call.reply.error(family.unavailable), true;
  // An operation on the component itself needs no rid. The ones below act on a handle, so the rid
  // is read and checked here once, and their handlers can count on a handle of the right type from
  // the page's own table.
  if (plain != family.on_component.end()) return plain->second(page, *component), true;
  auto rid = req<std::uint32_t>(call, "rid");
  if (!rid) return call.reply.error(rid.error()), true;
  auto ref = page.get<Ref>(*rid);
  if (!ref) return call.reply.error(bad_rid(*rid, family.handle)), true;
  held->second(page, *component, *ref);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Resources

namespace {

bool close_resource(Page& page) {
  auto& call = page.call;
  // BIND expects a variable named `call` in scope. It expands to two statements, as the bound
  // variable must stay visible after it, so it can't be the body of an `if` without braces. The
  // lines after it run only when there is a value to take with `*`.
  BIND(rid, req<std::uint32_t>(call, "rid"));
  if (!page.close(*rid)) return call.reply.error(bad_rid(*rid, "a resource"));
  return call.reply.ok(nullptr);
}

const Handlers RESOURCE_CALLS = {{"close", close_resource}};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Windows and monitors

namespace {

bool all_windows(Page& page) { return page.call.reply.ok(Json(page.app().window_labels())); }

bool available_monitors(Page& page) {
  Json out = Json::array();
  for (const auto& m : page.app().monitors()) out.push_back(monitor_json(m));
  return page.call.reply.ok(out);
}

// The first monitor of the app's list counts as the primary one; with no monitors the answer is
// null, not an error.
bool primary_monitor(Page& page) {
  auto all = page.app().monitors();
  return page.call.reply.ok(all.empty() ? Json(nullptr) : monitor_json(all.front()));
}

bool monitor_from_point(Page& page) {
  auto& call = page.call;
  BIND(x, req<std::int32_t>(call, "x"));
  BIND(y, req<std::int32_t>(call, "y"));
  auto all = page.app().monitors();
  const Monitor* m = monitor_at(all, {*x, *y});
  return call.reply.ok(m ? monitor_json(*m) : Json(nullptr));
}

bool cursor_position(Page& page) {
  return page.call.reply.ok(point_json(page.app().cursor_position()));
}

// These concern no window in particular. window_call tries them first, so they work without a
// "label" being read or a window being found.
const Handlers APP_WINDOW_CALLS = {{"get_all_windows", all_windows},
                                   {"available_monitors", available_monitors},
                                   {"primary_monitor", primary_monitor},
                                   {"monitor_from_point", monitor_from_point},
                                   {"cursor_position", cursor_position}};

// The handlers below act on a window that may not exist: they bind their arguments first, as
// the page sees its mistakes before a missing window.
using WindowHandler = bool (*)(Page&, Window*);

// Sends the refusal itself when the window is missing. After false the caller must not reply
// again.
bool found(const Page& page, const Window* window) {
  if (!window) page.call.reply.error("window not found");
  return window != nullptr;
}

// shell::Window in full: in the library's one unity batch, where X11's headers declare a Window of
// their own, GCC 12 doesn't take the bare name as a class in these template parameters.
template <std::expected<void, std::string> (shell::Window::*Act)()>
bool act(Page& page, Window* window) {
  // The method to call is the template argument, so one function serves show, hide, set_focus and
  // the maximize toggle. `&&` keeps a missing window from being dereferenced and from getting a
  // second reply.
  return found(page, window) && answer(page.call, (window->*Act)());
}

// Serves set_size and set_min_size, which take the same two numbers; the template argument picks
// the method.
template <std::expected<void, std::string> (shell::Window::*Resize)(int, int)>
bool resize(Page& page, Window* window) {
  auto& call = page.call;
  BIND(width, req<std::int32_t>(call, "width"));
  BIND(height, req<std::int32_t>(call, "height"));
  return found(page, window) && answer(call, (window->*Resize)(*width, *height));
}

bool set_always_on_top(Page& page, Window* window) {
  auto& call = page.call;
  BIND(value, req<bool>(call, "value"));
  return found(page, window) && answer(call, window->set_always_on_top(*value));
}

bool set_position(Page& page, Window* window) {
  auto& call = page.call;
  BIND(x, req<std::int32_t>(call, "x"));
  BIND(y, req<std::int32_t>(call, "y"));
  return found(page, window) && answer(call, window->set_position(*x, *y));
}

bool theme(Page& page, Window* window) {
  return found(page, window) && page.call.reply.ok(page.app().theme());
}

// The monitor under the window's middle, else the first one.
bool current_monitor(Page& page, Window* window) {
  if (!found(page, window)) return true;
  const WindowInfo info = window->info();
  auto all = page.app().monitors();
  // The middle decides, not the corner: a window at x 1800 that is 400 wide has its middle at
  // 2000, so it belongs to a monitor that starts at 1920 although its left edge lies on the one
  // before.
  const Point centre{info.outer_position.x + info.outer_size.width / 2,
                     info.outer_position.y + info.outer_size.height / 2};
  const Monitor* m = monitor_at(all, centre);
  // A window whose middle lies on no monitor, for instance when it is moved mostly off screen,
  // falls back to the first. The answer is null only when there are no monitors.
  if (!m && !all.empty()) m = &all.front();
  return page.call.reply.ok(m ? monitor_json(*m) : Json(nullptr));
}

const std::map<std::string_view, WindowHandler> WINDOW_CALLS = {
    {"show", act<&Window::show>},
    {"hide", act<&Window::hide>},
    {"set_focus", act<&Window::set_focus>},
    {"internal_toggle_maximize", act<&Window::toggle_maximize>},
    {"set_always_on_top", set_always_on_top},
    {"set_size", resize<&Window::set_size>},
    {"set_min_size", resize<&Window::set_min_size>},
    {"set_position", set_position},
    {"theme", theme},
    {"current_monitor", current_monitor}};

// Queries: one answer from what the window reports.
using WindowQuery = Json (*)(const WindowInfo&);
// Turns one field of WindowInfo into a query handler. Field is a pointer to a member, and its type
// picks the JSON shape at compile time: a Point gives x and y, a Size gives width and height, and
// the rest goes to Json as it is. A new query on such a field needs just a line in the table
// below.
template <auto Field>
Json reported(const WindowInfo& info) {
  const auto& value = info.*Field;
  using Value = std::decay_t<decltype(value)>;
  if constexpr (std::is_same_v<Value, Point>)
    return point_json(value);
  else if constexpr (std::is_same_v<Value, Size>)
    return size_json(value);
  else
    return Json(value);
}
// The handlers here get a WindowInfo, not a window, so window_call must check that the window
// exists before it runs one. "is_enabled" has no field behind it and answers true.
const std::map<std::string_view, WindowQuery> WINDOW_QUERIES = {
    {"inner_position", reported<&WindowInfo::inner_position>},
    {"outer_position", reported<&WindowInfo::outer_position>},
    {"inner_size", reported<&WindowInfo::inner_size>},
    {"outer_size", reported<&WindowInfo::outer_size>},
    {"scale_factor", reported<&WindowInfo::scale_factor>},
    {"title", reported<&WindowInfo::title>},
    {"is_visible", reported<&WindowInfo::visible>},
    {"is_focused", reported<&WindowInfo::focused>},
    {"is_enabled", [](const WindowInfo&) { return Json(true); }},
    {"is_decorated", reported<&WindowInfo::decorated>},
    {"is_resizable", reported<&WindowInfo::resizable>},
    {"is_maximizable", reported<&WindowInfo::maximizable>},
    {"is_minimizable", reported<&WindowInfo::minimizable>},
    {"is_closable", reported<&WindowInfo::closable>},
    {"is_maximized", reported<&WindowInfo::maximized>},
    {"is_minimized", reported<&WindowInfo::minimized>},
    {"is_fullscreen", reported<&WindowInfo::fullscreen>},
    {"is_always_on_top", reported<&WindowInfo::always_on_top>}};

// The window a call acts on: the calling page's own unless it names another by label.
std::expected<std::shared_ptr<Window>, std::string> window_of(const Page& page) {
  // An error here means that "label" was of the wrong type. A label that matches no window isn't
  // an error at this point, so callers must test the pointer inside the result too.
  auto label = opt<std::string>(page.call, "label");
  if (!label) return std::unexpected(label.error());
  return page.app().get_window(label->value_or(page.call.window));
}

}  // namespace

// Tries the app-wide operations, then those on one window. An operation in neither window table
// gives false before the label is read, so an unknown name isn't reported as a bad argument.
bool Plugins::window_call(CommandCall& call, std::string_view op) {
  Page page{*this, call};
  if (run(APP_WINDOW_CALLS, op, page)) return true;
  const auto action = WINDOW_CALLS.find(op);
  const auto query = WINDOW_QUERIES.find(op);
  if (action == WINDOW_CALLS.end() && query == WINDOW_QUERIES.end()) return false;
  auto window = window_of(page);
  if (!window) return call.reply.error(window.error()), true;
  // An action gets the pointer even when it is null, as it reads its own arguments before it
  // refuses a missing window. A query has no more arguments, so it is refused here at once.
  if (action != WINDOW_CALLS.end())
    action->second(page, window->get());
  else if (found(page, window->get()))
    call.reply.ok(query->second((*window)->info()));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Web views: each window has one, filling what lies below its menu bar.

namespace {

// A web view has no name of its own: it goes by its window's label, which therefore stands in both
// fields.
bool all_webviews(Page& page) {
  Json out = Json::array();
  for (const auto& label : page.app().window_labels())
    out.push_back(Json{{"label", label}, {"windowLabel", label}});
  return page.call.reply.ok(out);
}

const Handlers APP_WEBVIEW_CALLS = {{"get_all_webviews", all_webviews}};

using WebviewHandler = bool (*)(Page&, Window&);
const std::map<std::string_view, WebviewHandler> WEBVIEW_CALLS = {
    {"webview_position",
     [](Page& page, Window&) {
       return page.call.reply.ok(point_json({0, 0}));
     }},
    {"webview_size",
     [](Page& page, Window& w) { return page.call.reply.ok(size_json(w.info().inner_size)); }},
    {"internal_toggle_devtools",
     [](Page& page, Window& w) { return answer(page.call, w.toggle_devtools()); }}};

}  // namespace

// Unlike window_call, this refuses a missing window itself, which is why the handlers in the table
// take a reference and don't test it.
bool Plugins::webview_call(CommandCall& call, std::string_view op) {
  Page page{*this, call};
  if (run(APP_WEBVIEW_CALLS, op, page)) return true;
  auto handler = WEBVIEW_CALLS.find(op);
  if (handler == WEBVIEW_CALLS.end()) return false;
  auto window = window_of(page);
  if (!window) return call.reply.error(window.error()), true;
  if (!*window) return call.reply.error("web view not found"), true;
  handler->second(page, **window);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The application

namespace {

bool set_app_theme(Page& page) {
  auto& call = page.call;
  BIND(theme, opt<std::string>(call, "theme"));
  // `*theme` asks whether a theme was given and `**theme` is its text. Missing or null passes the
  // test and hands an empty optional to set_theme.
  if (*theme && **theme != "light" && **theme != "dark")
    return call.reply.error(fmt::format("unknown theme {}; use light, dark or null", **theme));
  page.app().set_theme(*theme);
  return call.reply.ok(nullptr);
}

// Application-level listeners (a phone's back button and the like): this desktop has no such
// events, so a listener is kept by number and never called.
bool register_listener(Page& page) {
  auto& call = page.call;
  // The value isn't used; it is bound so that a call without an event name is refused.
  BIND(event, req<std::string>(call, "event"));
  return call.reply.ok(page.next_listener());
}

bool remove_listener(Page& page) {
  auto& call = page.call;
  BIND(event, req<std::string>(call, "event"));
  // The number isn't looked up, as no listener was stored: a number that was never given out is
  // answered with null too.
  BIND(id, req<std::uint64_t>(call, "id"));
  return call.reply.ok(nullptr);
}

const Handlers APP_CALLS = {
    {"name", [](Page& page) { return page.call.reply.ok(page.app().context().product_name); }},
    {"version", [](Page& page) { return page.call.reply.ok(page.app().context().version); }},
    {"identifier", [](Page& page) { return page.call.reply.ok(page.app().context().identifier); }},
    // Not installed from a package format the shell knows of.
    {"bundle_type", [](Page& page) { return page.call.reply.ok(nullptr); }},
    {"shell_version", [](Page& page) { return page.call.reply.ok(std::string(SHELL_VERSION)); }},
    {"set_app_theme", set_app_theme},
    {"register_listener", register_listener},
    {"remove_listener", remove_listener}};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Images: made from pixels, from bytes, or from a packed file of the interface. A page's path
// is looked up in the packed table only, never on the file system.

namespace {

// Turns a JSON array of numbers into a string of bytes. The first element that doesn't convert to
// an unsigned byte ends the work with a refusal, which names the argument but not the element's
// place. An empty array gives an empty string.
std::expected<std::string, std::string> byte_array(const CommandCall& call, const char* key) {
  auto given = arg(call, key);
  if (!given) return std::unexpected(given.error());
  const Json& v = **given;
  if (!v.is_array())
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name,
                                       util::invalid_type(v, "a sequence")));
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    auto byte = util::value_as<std::uint8_t>(b);
    if (!byte)
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, byte.error()));
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

// The common end of the three ways to make an image: a failure becomes the reply, a success goes
// into the page's table and the reply is its rid.
bool keep_image(Page& page, std::expected<Image, std::string> image) {
  if (!image) return page.call.reply.error(image.error());
  return page.call.reply.ok(page.add(std::move(*image)));
}

// The pixel count isn't compared with width and height here; what make_image refuses reaches the
// page through keep_image.
bool image_from_pixels(Page& page) {
  auto& call = page.call;
  BIND(rgba, byte_array(call, "rgba"));
  BIND(width, req<std::int32_t>(call, "width"));
  BIND(height, req<std::int32_t>(call, "height"));
  return keep_image(page, make_image(std::move(*rgba), *width, *height));
}

bool image_from_bytes(Page& page) {
  auto& call = page.call;
  BIND(bytes, byte_array(call, "bytes"));
  return keep_image(page, decode_image(*bytes));
}

bool image_from_path(Page& page) {
  auto& call = page.call;
  BIND(path, req<std::string>(call, "path"));
  return keep_image(page, packed_image(page.app(), *path));
}

// Finds the image for the operations that read one. page.get gives a copy, so moving out of it
// leaves the image in the table as it was.
std::expected<Image, std::string> image_arg(const Page& page) {
  auto rid = req<std::uint32_t>(page.call, "rid");
  if (!rid) return std::unexpected(rid.error());
  if (auto image = page.get<Image>(*rid)) return std::move(*image);
  return std::unexpected(bad_rid(*rid, "an image"));
}

bool image_rgba(Page& page) {
  auto& call = page.call;
  BIND(image, image_arg(page));
  Json bytes = Json::array();
  // The bytes are read as unsigned char because plain char may be signed: a byte of 255 would then
  // go out as -1.
  for (unsigned char c : image->rgba) bytes.push_back(c);
  return call.reply.ok(bytes);
}

bool image_size(Page& page) {
  auto& call = page.call;
  BIND(image, image_arg(page));
  return call.reply.ok(Json{{"width", image->width}, {"height", image->height}});
}

const Handlers IMAGE_CALLS = {{"new", image_from_pixels},
                              {"from_bytes", image_from_bytes},
                              {"from_path", image_from_path},
                              {"rgba", image_rgba},
                              {"size", image_size}};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Menus: nodes a page makes from entries (nested items as entries or as [rid, kind]), kept in its
// table, and the operations on one of them.

namespace {

using MadeNode = std::expected<std::pair<std::uint32_t, MenuPtr>, std::string>;

// The form in which a page gets nodes it didn't just make, e.g. [12, "Check", "wrap"]. The first
// two parts can be passed back as a reference, which node_arg reads.
Json item_ref(std::uint32_t rid, const MenuPtr& node) {
  return Json::array({rid, menu_kind_name(node->kind()), node->id()});
}

// A node of the page's table, as [rid, kind] or its rid.
MadeNode node_arg(const Page& page, const Json& ref) {
  // Shape and ownership fail with different texts: a value that isn't a reference at all, and a
  // rid that is no node of this page.
  auto rid = menu_rid(ref);
  if (!rid)
    return std::unexpected(fmt::format("command {}: a menu item is [rid, kind]", page.call.name));
  auto node = page.get<MenuPtr>(*rid);
  if (!node) return std::unexpected(bad_rid(*rid, "a menu or menu item"));
  return std::make_pair(*rid, *node);
}

// The kind a menu entry asks for; a predefined item is a separator or Quit, nothing else.
std::expected<MenuKind, std::string> entry_kind(std::string_view kind, const Json& options) {
  if (kind == "Menu") return MenuKind::menu;
  // "Icon" is no kind of its own: such an entry becomes a plain item, and apply_entry gives it the
  // picture.
  if (kind == "MenuItem" || kind == "Icon") return MenuKind::item;
  if (kind == "Check") return MenuKind::check;
  if (kind == "Submenu") return MenuKind::submenu;
  if (kind != "Predefined") return std::unexpected(fmt::format("unknown menu kind {}", kind));
  // An "item" that is missing or isn't text counts as a separator, so a bare "Predefined" entry is
  // a dividing line.
  const std::string item = options.contains("item") && options["item"].is_string()
                               ? options["item"].get<std::string>()
                               : "Separator";
  if (item == "Quit") return MenuKind::quit;
  if (item == "Separator") return MenuKind::separator;
  return std::unexpected(
      fmt::format("the predefined item {} isn't available on Linux; "
                  "use Separator, Quit or a MenuItem of your own",
                  item));
}

// The kind of a nested entry that names none, by what it carries.
std::string nested_kind(const Json& entry) {
  // The order of the tests matters. An entry with both "items" and "checked" becomes a submenu,
  // since a check item couldn't hold the nested ones. {"item": "Quit"} becomes "Predefined", and
  // entry_kind then makes it Quit.
  std::string kind = entry.value("kind", "");
  if (!kind.empty()) return kind;
  if (entry.contains("items")) return "Submenu";
  if (entry.contains("item")) return "Predefined";
  if (entry.contains("checked")) return "Check";
  return "MenuItem";
}

// An entry's enabled, checked, accelerator and icon.
std::expected<void, std::string> apply_entry(const Page& page, MenuSet& menus, const MenuPtr& node,
                                             const Json& o) {
  // An "enabled" that isn't a boolean is passed over, which leaves the node enabled as it was
  // made. The setters used here each tell the change listeners.
  if (o.contains("enabled") && o["enabled"].is_boolean())
    menus.set_enabled(node, o["enabled"].get<bool>());
  // The kind is tested first, so set_checked has no reason to refuse and its result can be
  // dropped. On other kinds "checked" is ignored.
  if (node->kind() == MenuKind::check && o.value("checked", false))
    (void)menus.set_checked(node, true);
  if (o.contains("accelerator") && o["accelerator"].is_string())
    menus.set_accelerator(node, o["accelerator"].get<std::string>());
  if (o.contains("icon")) {
    auto icon = icon_arg(page, o["icon"]);
    if (!icon) return std::unexpected(icon.error());
    // A null icon is accepted and leaves the new node without one.
    if (*icon) menus.set_icon(node, std::move(*icon));
  }
  return {};
}

// Declared ahead because it and add_nested call each other, once for each level of nesting.
MadeNode make_node(const Page& page, MenuSet& menus, std::string_view kind_name,
                   const Json& options);

// An entry's nested items, each made from its own entry or taken from the table.
std::expected<void, std::string> add_nested(const Page& page, MenuSet& menus, const MenuPtr& node,
                                            const Json& items) {
  // Children go in at the end one by one, so they keep the order of the entries. The first entry
  // that can't be made or inserted stops the loop, and its error becomes the error of the whole
  // menu.
  for (const auto& item : items) {
    auto child =
        item.is_object() ? make_node(page, menus, nested_kind(item), item) : node_arg(page, item);
    if (!child) return std::unexpected(child.error());
    if (auto r = menus.insert(node, child->second); !r) return std::unexpected(r.error());
  }
  return {};
}

// A node made from a kind and its entry, with everything nested in it, in the page's table.
MadeNode make_node(const Page& page, MenuSet& menus, std::string_view kind_name,
                   const Json& options) {
  // Options that aren't an object, such as null, count as empty, so the kind alone is enough to
  // make a node.
  const Json o = options.is_object() ? options : Json::object();
  auto kind = entry_kind(kind_name, o);
  if (!kind) return std::unexpected(kind.error());
  std::string text = o.value("text", "");
  // Only Quit gets a text by default: for a product called "Demo" it reads "Quit Demo".
  if (*kind == MenuKind::quit && text.empty()) text = "Quit " + page.app().context().product_name;
  auto node = menus.make(*kind, o.value("id", ""), text);
  // The owner is set before the node is put into a menu, as the activation handler in menu_call
  // uses it to find the page to tell.
  node->owner = page.call.window;
  if (auto r = apply_entry(page, menus, node, o); !r) return std::unexpected(r.error());
  if (o.contains("items") && o["items"].is_array())
    if (auto r = add_nested(page, menus, node, o["items"]); !r) return std::unexpected(r.error());
  // The node gets its rid last, when its children have theirs. For the default menu, if the next
  // free rid is 5 and nothing else is added meanwhile, Quit gets 5, the submenu 6 and the menu bar
  // 7. A node that fails on the way never gets a rid.
  return std::make_pair(page.add(node), node);
}

// The id goes back with the rid because the page may not know it: a node made without one answers,
// say, [7, "menu-3"], and later menu events name the node by that id.
bool reply_made(Page& page, const MadeNode& made) {
  if (!made) return page.call.reply.error(made.error());
  return page.call.reply.ok(Json::array({made->first, made->second->id()}));
}

bool menu_new(Page& page) {
  auto& call = page.call;
  BIND(kind, req<std::string>(call, "kind"));
  return reply_made(
      page, make_node(page, page.app().menus(), *kind, call.args.value("options", Json::object())));
}

// A menu bar with the product's submenu holding Quit.
bool menu_default(Page& page) {
  // Quit needs no "kind" here: nested_kind takes an entry that has "item" as a predefined one.
  const Json quit = Json::array({Json{{"item", "Quit"}}});
  const Json submenu{
      {"kind", "Submenu"}, {"text", page.app().context().product_name}, {"items", quit}};
  return reply_made(
      page, make_node(page, page.app().menus(), "Menu", Json{{"items", Json::array({submenu})}}));
}

const Handlers MENU_CALLS = {{"new", menu_new}, {"create_default", menu_default}};

// The operations on one node of the page's table.
using NodeHandler = bool (*)(Page&, MenuSet&, const MenuPtr&);

// Puts the call's "items" (entries, made as items unless they say, or [rid, kind]) into `node`,
// at `at` onwards or at the end.
bool insert_items(Page& page, MenuSet& menus, const MenuPtr& node, std::optional<std::size_t> at) {
  auto& call = page.call;
  BIND(given, arg(call, "items"));
  Json items = **given;
  // A single item may come without a list around it. An object is wrapped, and so is an array that
  // starts with a number, as [7, "Check"] is one reference and not a list. [[7, "Check"], [8,
  // "MenuItem"]] starts with an array and stays as it is.
  if (!items.is_array() || (!items.empty() && items[0].is_number())) items = Json::array({items});
  for (const auto& item : items) {
    // The kind isn't guessed from the entry's keys as it is for nested entries: without "kind"
    // this is a plain item, even if it carries "checked".
    auto child = item.is_object() ? make_node(page, menus, item.value("kind", "MenuItem"), item)
                                  : node_arg(page, item);
    if (!child) return call.reply.error(child.error());
    // A refusal ends the call at once; the items inserted before it stay in the menu.
    if (auto r = menus.insert(node, child->second, at); !r) return call.reply.error(r.error());
    // Moving on by one keeps the given order: A and B put at 2 land at 2 and 3. With a fixed
    // position B would push A behind it. "prepend" starts at 0 and relies on this too.
    if (at) ++*at;
  }
  return call.reply.ok(nullptr);
}

bool insert_at(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  BIND(position, req<std::uint32_t>(call, "position"));
  // A position past the end isn't refused; MenuSet::insert brings it down to the number of
  // children.
  return insert_items(page, menus, node, *position);
}

bool remove_item(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  BIND(given, arg(call, "item"));
  // The child is named by the page's own rid for it. Taking it out of the menu leaves that rid in
  // the table, so the page can insert the node again.
  BIND(child, node_arg(page, **given));
  return answer(call, menus.remove(node, child->second));
}

bool remove_at(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  BIND(position, req<std::uint32_t>(call, "position"));
  BIND(removed, menus.remove_at(node, *position));
  // The menu may have been the node's last owner, so filing it in the table keeps it alive for the
  // page. It gets a new rid here even if the page already holds one for it. A position past the
  // end answers null.
  return call.reply.ok(*removed ? item_ref(page.add(*removed), *removed) : Json(nullptr));
}

bool list_items(Page& page, MenuSet& menus, const MenuPtr& node) {
  Json out = Json::array();
  // Each listing files the children again under new rids. They stay in the table until the page
  // closes them or the window is forgotten; closing one doesn't take the child out of the menu.
  for (const auto& child : menus.items(node)) out.push_back(item_ref(page.add(child), child));
  return page.call.reply.ok(out);
}

bool get_item(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  BIND(id, req<std::string>(call, "id"));
  // The search goes through all levels below the node but doesn't test the node itself.
  auto found = menus.find(node, *id);
  return call.reply.ok(found ? item_ref(page.add(found), found) : Json(nullptr));
}

bool popup(Page& page, MenuSet&, const MenuPtr& node) {
  auto& call = page.call;
  BIND(label, opt<std::string>(call, "window"));
  auto window = page.app().get_window(label->value_or(call.window));
  if (!window) return call.reply.error("window not found");
  // Stays empty when the page gives no place, and the window then gets no point at all, which is
  // not the same as 0, 0. In a given place, a missing coordinate counts as 0.
  std::optional<Point> at;
  if (call.args.contains("at") && call.args["at"].is_object())
    at = Point{call.args["at"].value("x", 0), call.args["at"].value("y", 0)};
  return answer(call, window->popup_menu(node, at));
}

bool set_text(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  BIND(text, req<std::string>(call, "text"));
  menus.set_text(node, *text);
  return call.reply.ok(nullptr);
}

bool set_enabled(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  BIND(enabled, req<bool>(call, "enabled"));
  menus.set_enabled(node, *enabled);
  return call.reply.ok(nullptr);
}

bool is_checked(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  // Only check items have a state to ask for; for another kind the page gets MenuSet's refusal.
  BIND(checked, menus.checked(node));
  return call.reply.ok(*checked);
}

bool set_checked(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  BIND(checked, req<bool>(call, "checked"));
  return answer(call, menus.set_checked(node, *checked));
}

bool set_accelerator(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  BIND(accelerator, opt<std::string>(call, "accelerator"));
  // Missing or null sets an empty text, which is how a page takes an accelerator away.
  menus.set_accelerator(node, accelerator->value_or(""));
  return call.reply.ok(nullptr);
}

bool set_item_icon(Page& page, MenuSet& menus, const MenuPtr& node) {
  auto& call = page.call;
  // A call without "icon" is read as null and clears the picture.
  BIND(icon, icon_arg(page, call.args.value("icon", Json(nullptr))));
  menus.set_icon(node, std::move(*icon));
  return call.reply.ok(nullptr);
}

// Sends the refusal itself, so after false the caller just returns. A submenu is refused too,
// although it can hold items.
bool menu_bar(const Page& page, const MenuPtr& node) {
  if (node->kind() != MenuKind::menu)
    page.call.reply.error("only a menu can be a window's menu bar");
  return node->kind() == MenuKind::menu;
}

// Linux has no application-wide menu bar: every window gets the menu.
bool set_as_app_menu(Page& page, MenuSet&, const MenuPtr& node) {
  if (!menu_bar(page, node)) return true;
  // A window that closes between the listing and the lookup is skipped. If a window refuses the
  // menu, the loop ends there, and the windows before it keep the new one.
  for (const auto& label : page.app().window_labels())
    if (auto w = page.app().get_window(label))
      if (auto r = w->set_menu(node); !r) return page.call.reply.error(r.error());
  return page.call.reply.ok(nullptr);
}

bool set_as_window_menu(Page& page, MenuSet&, const MenuPtr& node) {
  auto& call = page.call;
  if (!menu_bar(page, node)) return true;
  BIND(label, opt<std::string>(call, "window"));
  auto window = page.app().get_window(label->value_or(call.window));
  if (!window) return call.reply.error("window not found");
  return answer(call, window->set_menu(node));
}

const std::map<std::string_view, NodeHandler> NODE_CALLS = {
    {"append",
     [](Page& p, MenuSet& m, const MenuPtr& n) { return insert_items(p, m, n, std::nullopt); }},
    {"prepend", [](Page& p, MenuSet& m, const MenuPtr& n) { return insert_items(p, m, n, 0); }},
    {"insert", insert_at},
    {"remove", remove_item},
    {"remove_at", remove_at},
    {"items", list_items},
    {"get", get_item},
    {"popup", popup},
    {"text", [](Page& p, MenuSet& m, const MenuPtr& n) { return p.call.reply.ok(m.text(n)); }},
    {"set_text", set_text},
    {"is_enabled",
     [](Page& p, MenuSet& m, const MenuPtr& n) { return p.call.reply.ok(m.enabled(n)); }},
    {"set_enabled", set_enabled},
    {"is_checked", is_checked},
    {"set_checked", set_checked},
    {"set_accelerator", set_accelerator},
    {"set_icon", set_item_icon},
    {"set_as_app_menu", set_as_app_menu},
    {"set_as_window_menu", set_as_window_menu}};

}  // namespace

bool Plugins::menu_call(CommandCall& call, std::string_view op) {
  MenuSet& menus = app_.menus();
  // The handler is added on the first menu call and only once: MenuSet has no way to take a
  // handler off, so a second one would tell the page twice of each choice. It keeps `this`, so the
  // Plugins object must live for as long as menus can be activated.
  std::call_once(menus_hooked_, [&] {
    // A page's item, chosen by the user, is told to that page; "Quit" ends the app.
    menus.on_activate([this](const MenuNode& node) {
      // The kind is tested before the owner, so a page's own Quit item ends the app without a
      // "menu-event". A node with no owner belongs to the core, and no page is told of it.
      if (node.kind() == MenuKind::quit) {
        app_.exit(0);
      } else if (!node.owner.empty()) {
        app_.emit_to(node.owner, "menu-event", Json{{"id", node.id()}});
      }
    });
  });
  Page page{*this, call};
  if (run(MENU_CALLS, op, page)) return true;
  auto handler = NODE_CALLS.find(op);
  if (handler == NODE_CALLS.end()) return false;
  auto rid = req<std::uint32_t>(call, "rid");
  if (!rid) return call.reply.error(rid.error()), true;
  // The bare rid is wrapped as JSON so that node_arg does the lookup and words the refusal, as it
  // does for references inside the arguments.
  auto node = node_arg(page, Json(*rid));
  if (!node) return call.reply.error(node.error()), true;
  handler->second(page, menus, node->second);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tray icons

namespace {

// A tray's menu as a page names it ([rid, kind] or its rid), or null for none.
std::expected<MenuPtr, std::string> tray_menu_arg(const Page& page, const Json& v) {
  // An empty pointer inside a success means "no menu", which keeps it apart from a reference that
  // finds nothing.
  if (v.is_null()) return MenuPtr{};
  auto rid = menu_rid(v);
  auto menu = rid ? page.get<MenuPtr>(*rid) : std::nullopt;
  if (!menu) return std::unexpected("a tray menu is a menu's [rid, kind]");
  return *menu;
}

// Turns the page's options into what the tray takes: rids and packed paths become images and nodes
// here, so the tray isn't given rids. Texts that are missing are passed as empty.
std::expected<TrayOptions, std::string> tray_options(const Page& page, const Json& o) {
  TrayOptions options;
  options.id = o.value("id", "");
  options.tooltip = o.value("tooltip", "");
  options.title = o.value("title", "");
  if (o.contains("icon")) {
    auto icon = icon_arg(page, o["icon"]);
    if (!icon) return std::unexpected(icon.error());
    options.icon = std::move(*icon);
  }
  if (o.contains("menu")) {
    auto menu = tray_menu_arg(page, o["menu"]);
    if (!menu) return std::unexpected(menu.error());
    options.menu = *menu;
  }
  return options;
}

bool tray_new(Page& page, Tray& tray) {
  auto& call = page.call;
  const Json o = call.args.value("options", Json::object());
  // All options are read before the icon is created, so a bad picture or menu is refused without
  // an icon having appeared.
  BIND(options, tray_options(page, o));
  BIND(id, tray.create(std::move(*options)));
  if (o.contains("tempDirPath") && o["tempDirPath"].is_string())
    if (auto r = tray.set_temp_dir(*id, o["tempDirPath"].get<std::string>()); !r) {
      (void)tray.remove(*id);
      return call.reply.error(r.error());
    }
  // Two spellings are accepted. "showMenuOnLeftClick" wins when both are given, and with neither
  // the menu opens on a left click.
  const bool left = o.value("showMenuOnLeftClick", o.value("menuOnLeftClick", true));
  (void)tray.set_menu_on_left_click(*id, left);
  return call.reply.ok(Json::array({page.add(Plugins::TrayRef{*id}), *id}));
}

bool tray_by_id(Page& page, Tray& tray) {
  auto& call = page.call;
  BIND(id, req<std::string>(call, "id"));
  // Each hit files a new handle, so asking twice gives two rids for one icon. The icon need not
  // have been made by this page.
  return call.reply.ok(tray.exists(*id) ? Json(page.add(Plugins::TrayRef{*id})) : Json(nullptr));
}

bool tray_remove(Page& page, Tray& tray) {
  auto& call = page.call;
  BIND(id, req<std::string>(call, "id"));
  // Works on the id, not on a rid: handles to the icon stay in the page's table until they are
  // closed.
  return answer(call, tray.remove(*id));
}

// The operations on one of the page's tray icons.
using Icon = Plugins::TrayRef;

bool tray_icon(Page& page, Tray& tray, const Icon& icon) {
  auto& call = page.call;
  // No "icon", or null, passes the tray an empty optional.
  BIND(image, icon_arg(page, call.args.value("icon", Json(nullptr))));
  return answer(call, tray.set_icon(icon.id, std::move(*image)));
}

// Template icons are a macOS look; Linux tray icons show as they are drawn.
bool tray_icon_as_template(Page& page, Tray& tray, const Icon& icon) {
  auto& call = page.call;
  // The value is read to refuse a malformed call and has no other use; the answer depends on
  // whether the icon still exists.
  BIND(as_template, req<bool>(call, "asTemplate"));
  return answer(call, tray.exists(icon.id) ? std::expected<void, std::string>{}
                                           : std::unexpected("no tray icon with id " + icon.id));
}

bool tray_set_menu(Page& page, Tray& tray, const Icon& icon) {
  auto& call = page.call;
  BIND(menu, tray_menu_arg(page, call.args.value("menu", Json(nullptr))));
  return answer(call, tray.set_menu(icon.id, *menu));
}

bool tray_menu_on_left(Page& page, Tray& tray, const Icon& icon) {
  auto& call = page.call;
  BIND(on_left, req<bool>(call, "onLeft"));
  return answer(call, tray.set_menu_on_left_click(icon.id, *on_left));
}

bool tray_temp_dir(Page& page, Tray& tray, const Icon& icon) {
  auto& call = page.call;
  BIND(path, req<std::string>(call, "path"));
  return answer(call, tray.set_temp_dir(icon.id, *path));
}

bool tray_title(Page& page, Tray& tray, const Icon& icon) {
  auto& call = page.call;
  BIND(title, opt<std::string>(call, "title"));
  // Null and a missing title both become an empty one.
  return answer(call, tray.set_title(icon.id, title->value_or("")));
}

bool tray_tooltip(Page& page, Tray& tray, const Icon& icon) {
  auto& call = page.call;
  BIND(tooltip, opt<std::string>(call, "tooltip"));
  return answer(call, tray.set_tooltip(icon.id, tooltip->value_or("")));
}

bool tray_visible(Page& page, Tray& tray, const Icon& icon) {
  auto& call = page.call;
  BIND(visible, req<bool>(call, "visible"));
  return answer(call, tray.set_visible(icon.id, *visible));
}

const ComponentCalls<Tray, Icon> TRAY_CALLS = {
    "the tray is not available",
    "a tray icon",
    {{"new", tray_new}, {"get_by_id", tray_by_id}, {"remove_by_id", tray_remove}},
    {{"set_icon", tray_icon},
     {"set_icon_as_template", tray_icon_as_template},
     {"set_menu", tray_set_menu},
     {"set_show_menu_on_left_click", tray_menu_on_left},
     {"set_temp_dir_path", tray_temp_dir},
     {"set_title", tray_title},
     {"set_tooltip", tray_tooltip},
     {"set_visible", tray_visible}}};

}  // namespace

bool Plugins::tray_call(CommandCall& call, std::string_view op) {
  Page page{*this, call};
  return run(TRAY_CALLS, op, page);
}

// ---------------------------------------------------------------------------------------------
// Paths: names of folders and lexical path work. Nothing here reads or writes the file system.

namespace {

fs::path env_dir(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // A value that isn't an absolute path is passed over, as the XDG rules ask: with XDG_CACHE_HOME
  // set to "cache", the folder is still .cache in the home folder.
  if (v && *v == '/') return v;
  return fallback;
}

std::optional<fs::path> special(GUserDirectory dir) {
  // GLib owns this text and gives null for a folder that isn't set up, so it is copied into a path
  // before it is returned.
  const char* p = g_get_user_special_dir(dir);
  if (!p) return std::nullopt;
  return fs::path(p);
}

std::expected<fs::path, std::string> base_directory(std::string_view name, const std::string& id) {
  const char* home_env = std::getenv("HOME");
  // Tested before the name is looked at, so without HOME even "temp" and "resource" are refused.
  if (!home_env || !*home_env) return std::unexpected("no home folder");
  const fs::path home = home_env;
  const fs::path data = env_dir("XDG_DATA_HOME", home / ".local/share");
  const fs::path config = env_dir("XDG_CONFIG_HOME", home / ".config");
  const fs::path cache = env_dir("XDG_CACHE_HOME", home / ".cache");
  const fs::path state = env_dir("XDG_STATE_HOME", home / ".local/state");
  auto user = [&](GUserDirectory d, const char* fallback) -> fs::path {
    // The desktop's own setting comes first, which may be a translated or moved folder; the
    // English name under the home folder is used when there is none.
    return special(d).value_or(home / fallback);
  };
  if (name == "home") return home;
  if (name == "data" || name == "localData") return data;
  if (name == "config") return config;
  if (name == "cache") return cache;
  // The app's identifier is added to the base folder: with HOME at /home/me, no XDG settings and
  // the identifier demo.app, "appData" is /home/me/.local/share/demo.app and "appLog" is
  // /home/me/.local/state/demo.app.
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
    // There is no fallback for this one: unset or relative is refused.
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (!run || *run != '/') return std::unexpected("no runtime folder");
    return fs::path(run);
  }
  if (name == "resource") {
    std::error_code ec;
    // On Linux this link points to the running program. The form with an error code reports a
    // failure as a value where the other would throw.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("the program's folder is unknown");
    return exe.parent_path();
  }
  return std::unexpected(fmt::format("unknown folder {}", name));
}

std::string text_of(const fs::path& p) { return p.string(); }

// A folder of the user or the app, or a path inside it (never outside).
bool resolve_directory(Page& page) {
  auto& call = page.call;
  BIND(directory, req<std::string>(call, "directory"));
  BIND(path, opt<std::string>(call, "path"));
  BIND(base, base_directory(*directory, page.app().context().identifier));
  if (!*path || (*path)->empty()) return call.reply.ok(text_of(*base));
  // The dots are resolved before the comparison. Under /home/me/.config, "a/../b" becomes
  // /home/me/.config/b and passes, while "../x" becomes /home/me/x and is refused.
  const fs::path joined = lexical_normal(*base / **path);
  // An absolute path is tested on its own because joining one replaces the base entirely. It is
  // refused even if it lies inside the folder.
  if (fs::path(**path).is_absolute() || !lexically_inside(joined, *base))
    return call.reply.error(fmt::format("{} is not inside the folder", **path));
  return call.reply.ok(text_of(joined));
}

// The paths one after another, from the working folder (resolve) or from nothing (join).
bool join_from(Page& page, fs::path out) {
  auto& call = page.call;
  BIND(paths, req<std::vector<std::string>>(call, "paths"));
  // An absolute part replaces what came before it, as std::filesystem joins paths: "a", "/b" and
  // "c" give "/b/c".
  for (const auto& p : *paths) out /= p;
  return call.reply.ok(text_of(lexical_normal(out)));
}

bool resolve(Page& page) {
  std::error_code ec;
  // If the working folder can't be read, this form gives an empty path and doesn't throw; the
  // result is then the same as that of "join".
  return join_from(page, fs::current_path(ec));
}

bool normalize(Page& page) {
  auto& call = page.call;
  BIND(path, req<std::string>(call, "path"));
  // An empty path is answered with ".", the current folder, and not with empty text.
  return call.reply.ok(path->empty() ? "." : text_of(lexical_normal(*path)));
}

bool is_absolute(Page& page) {
  auto& call = page.call;
  BIND(path, req<std::string>(call, "path"));
  return call.reply.ok(fs::path(*path).is_absolute());
}

bool dirname(Page& page) {
  auto& call = page.call;
  BIND(path, req<std::string>(call, "path"));
  auto parent = fs::path(*path).lexically_normal();
  // The root has no filename and is one character long, so it stays as it is. "/a/b.txt" gives
  // "/a"; a bare "a" leaves nothing and is refused below.
  if (parent.has_filename() || parent.string().size() > 1) parent = parent.parent_path();
  if (parent.empty()) return call.reply.error(fmt::format("{} has no folder", *path));
  return call.reply.ok(text_of(parent));
}

bool extname(Page& page) {
  auto& call = page.call;
  BIND(path, req<std::string>(call, "path"));
  const auto ext = fs::path(*path).filename().extension().string();
  if (ext.empty()) return call.reply.error(fmt::format("{} has no extension", *path));
  // The dot is cut off: "a.tar.gz" gives "gz". A name such as ".profile" has no extension by the
  // rules of std::filesystem, so it was refused above.
  return call.reply.ok(ext.substr(1));
}

// The last part of the path, without `ext` when it ends so.
bool basename(Page& page) {
  auto& call = page.call;
  BIND(path, req<std::string>(call, "path"));
  BIND(ext, opt<std::string>(call, "ext"));
  const fs::path p(*path);
  std::string base = p.filename().string();
  // A path that ends in a slash has an empty filename, so the part before the slash is taken:
  // "a/b/" gives "b".
  if (base.empty()) base = p.parent_path().filename().string();
  // The name must be longer than the extension, so a file called just ".txt" keeps its name.
  // "note.txt" without ".txt" is cut from 8 characters to 4, "note".
  if (*ext && base.size() > (*ext)->size() && base.ends_with(**ext))
    base.resize(base.size() - (*ext)->size());
  return call.reply.ok(base);
}

const Handlers PATH_CALLS = {{"resolve_directory", resolve_directory},
                             {"resolve", resolve},
                             {"join", [](Page& page) { return join_from(page, {}); }},
                             {"normalize", normalize},
                             {"is_absolute", is_absolute},
                             {"dirname", dirname},
                             {"extname", extname},
                             {"basename", basename}};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The settings store. There is one store, "settings.json"; pages name it by that file name,
// which never becomes a path of their choosing.

namespace {

// The store's handle for the page, made on its first load; get_store only looks.
bool load_store(Page& page, SettingsStore& store, bool make) {
  auto& call = page.call;
  BIND(path, req<std::string>(call, "path"));
  // The name is only compared and then dropped; the store passed in is the one used.
  if (*path != SETTINGS_FILE)
    return call.reply.error(
        fmt::format("{} is not a store of this app; use {}", *path, SETTINGS_FILE));
  const auto existing = page.store_rid();
  // For get_store the answer is null until this page has loaded the store, even if another page
  // has.
  if (!make) return call.reply.ok(existing ? Json(*existing) : Json(nullptr));
  const Json options = call.args.value("options", Json::object());
  // Options are applied on each load, also when the page already has its handle, and they act on
  // the one store that the pages share.
  if (options.contains("defaults")) store.set_defaults(options["defaults"]);
  if (options.contains("autoSave")) {
    const Json& a = options["autoSave"];
    // A number is taken as a delay: above 0 turns saving on, 0 or less turns it off, and the
    // length itself isn't kept. Thus 100 and true do the same. Other types turn it off.
    store.set_autosave(a.is_boolean() ? a.get<bool>() : a.is_number() && a.get<double>() > 0);
  }
  // A page that loads again gets the rid it has, so closing that one rid ends its access.
  return call.reply.ok(existing ? *existing : page.add(Plugins::StoreRef{}));
}

// The operations on the store through the page's handle.
using Handle = Plugins::StoreRef;
// The handle isn't used, here or in the handlers below: run() has checked that the page holds one,
// and there is just one store for it to mean.
bool store_get(Page& page, SettingsStore& store, const Handle&) {
  auto& call = page.call;
  BIND(key, req<std::string>(call, "key"));
  auto v = store.get(*key);
  // The second part tells a stored null from a missing key: [null, true] against [null, false].
  return call.reply.ok(v ? Json::array({*v, true}) : Json::array({nullptr, false}));
}

bool store_has(Page& page, SettingsStore& store, const Handle&) {
  auto& call = page.call;
  BIND(key, req<std::string>(call, "key"));
  return call.reply.ok(store.get(*key).has_value());
}

bool store_delete(Page& page, SettingsStore& store, const Handle&) {
  auto& call = page.call;
  BIND(key, req<std::string>(call, "key"));
  return call.reply.ok(store.remove(*key));
}

bool store_set(Page& page, SettingsStore& store, const Handle&) {
  auto& call = page.call;
  BIND(key, req<std::string>(call, "key"));
  // arg() and not req(), as a setting may be of whatever type, null included; only a missing
  // "value" is refused.
  BIND(value, arg(call, "value"));
  store.set(*key, **value);
  return call.reply.ok(nullptr);
}

// Every entry as `shape` gives it.
template <Json (*Shape)(const Json::const_iterator&)>
bool store_list(Page& page, SettingsStore& store, const Handle&) {
  // One copy is taken and walked, so both ends of the loop belong to the same object and later
  // changes to the store don't reach it.
  const Json all = store.entries();
  Json out = Json::array();
  for (auto it = all.cbegin(); it != all.cend(); ++it) out.push_back(Shape(it));
  return page.call.reply.ok(out);
}

Json entry_key(const Json::const_iterator& it) { return it.key(); }
Json entry_value(const Json::const_iterator& it) { return *it; }
Json entry_pair(const Json::const_iterator& it) { return Json::array({it.key(), *it}); }

// Saving and reloading can fail and so go through answer(). For "clear" and "reset" the comma runs
// the operation first and then replies null.
const ComponentCalls<SettingsStore, Handle> STORE_CALLS = {
    "the settings store is not available",
    "a store",
    {{"load", [](Page& p, SettingsStore& s) { return load_store(p, s, true); }},
     {"get_store", [](Page& p, SettingsStore& s) { return load_store(p, s, false); }}},
    {{"get", store_get},
     {"has", store_has},
     {"delete", store_delete},
     {"set", store_set},
     {"clear",
      [](Page& p, SettingsStore& s, const Handle&) { return s.clear(), p.call.reply.ok(nullptr); }},
     {"reset",
      [](Page& p, SettingsStore& s, const Handle&) { return s.reset(), p.call.reply.ok(nullptr); }},
     {"save", [](Page& p, SettingsStore& s, const Handle&) { return answer(p.call, s.save()); }},
     {"reload",
      [](Page& p, SettingsStore& s, const Handle&) { return answer(p.call, s.reload()); }},
     {"keys", store_list<entry_key>},
     {"values", store_list<entry_value>},
     {"entries", store_list<entry_pair>},
     {"length", [](Page& p, SettingsStore& s, const Handle&) {
        return p.call.reply.ok(s.entries().size());
      }}}};

}  // namespace

bool Plugins::store_call(CommandCall& call, std::string_view op) {
  Page page{*this, call};
  return run(STORE_CALLS, op, page);
}

// ---------------------------------------------------------------------------------------------
// Global shortcuts of pages: each registration belongs to the page that made it; its presses
// and releases go to that page only ("global-shortcut" {"shortcut", "state"}), and only that
// page can unregister it.

namespace {

using KeysCall = bool (*)(Page&, GlobalShortcuts&);

// The shortcuts a call names: one "shortcut" or a list of "shortcuts".
std::expected<std::vector<std::string>, std::string> shortcuts_arg(const CommandCall& call) {
  // "shortcut" wins when both keys are there. With neither, the refusal names "shortcuts".
  if (!call.args.is_object() || !call.args.contains("shortcut"))
    return req<std::vector<std::string>>(call, "shortcuts");
  auto one = req<std::string>(call, "shortcut");
  if (!one) return std::unexpected(one.error());
  return std::vector<std::string>{*one};
}

bool is_registered(Page& page, GlobalShortcuts& keys) {
  auto& call = page.call;
  BIND(shortcut, req<std::string>(call, "shortcut"));
  // The component is asked, not the table of owners, so the answer isn't limited to this page's
  // shortcuts.
  return call.reply.ok(keys.is_registered(*shortcut));
}

// Every shortcut is registered for the page, or none is.
bool register_shortcuts(Page& page, GlobalShortcuts& keys) {
  auto& call = page.call;
  BIND(shortcuts, shortcuts_arg(call));
  // The callback outlives this call, so it gets copies of the owner's label and the shortcut. The
  // app is kept by pointer and must live as long as the registration.
  const std::string owner = call.window;
  std::vector<std::string> done;
  for (const auto& s : *shortcuts) {
    App* app = &page.app();
    auto r = keys.register_shortcut(s, [app, owner, s](std::string_view, ShortcutState state) {
      auto emit = [&](const char* word) {
        app->emit_to(owner, "global-shortcut", Json{{"shortcut", s}, {"state", word}});
      };
      // A press with no release to follow is both for the page.
      if (state != ShortcutState::released) emit("Pressed");
      if (state != ShortcutState::pressed) emit("Released");
    });
    if (!r) {
      // Undoes the shortcuts taken so far: if the third of three is refused, the first two are
      // unregistered and lose their owner before the error goes out.
      for (const auto& d : done) {
        (void)keys.unregister(d);
        page.disown_shortcut(d);
      }
      return call.reply.error(r.error());
    }
    // Ownership is noted only after the component has accepted the shortcut, so a refused one
    // leaves its owner entry as it was.
    page.own_shortcut(s);
    done.push_back(s);
  }
  return call.reply.ok(nullptr);
}

// Only shortcuts the page registered itself, and then all of them.
bool unregister_shortcuts(Page& page, GlobalShortcuts& keys) {
  auto& call = page.call;
  BIND(shortcuts, shortcuts_arg(call));
  // The whole list is tested before the first one is touched, so one foreign shortcut leaves the
  // others registered. A shortcut with no owner entry compares unequal to the window's label and
  // is refused as well.
  for (const auto& s : *shortcuts)
    if (page.shortcut_owner(s) != call.window)
      return call.reply.error(fmt::format("{} was not registered by this window", s));
  for (const auto& s : *shortcuts) {
    page.disown_shortcut(s);
    if (auto r = keys.unregister(s); !r) return call.reply.error(r.error());
  }
  return call.reply.ok(nullptr);
}

const std::map<std::string_view, KeysCall> SHORTCUT_CALLS = {{"register", register_shortcuts},
                                                             {"unregister", unregister_shortcuts},
                                                             {"is_registered", is_registered}};

}  // namespace

bool Plugins::shortcut_call(CommandCall& call, std::string_view op) {
  auto handler = SHORTCUT_CALLS.find(op);
  // The name is looked up before the component, so an unknown operation gives false whether or not
  // shortcuts are available.
  if (handler == SHORTCUT_CALLS.end()) return false;
  auto keys = app_.component<GlobalShortcuts>();
  if (!keys) return call.reply.error("global shortcuts are not available"), true;
  Page page{*this, call};
  handler->second(page, *keys);
  return true;
}

// ---------------------------------------------------------------------------------------------
// "plugin:<family>|<operation>": the family's table, or its own dispatch where its operations
// share a first step (the window, node, icon or handle they act on).

bool Plugins::handle(CommandCall& call) {
  // The views cut from the name below point into call.name, which must stay unchanged until the
  // handler has run.
  std::string_view name = call.name;
  if (!name.starts_with("plugin:")) return false;
  // 7 is the length of "plugin:". From "plugin:window|set_size" this leaves "window|set_size", and
  // the bar splits it into the family "window" and the operation "set_size". A name without a bar
  // isn't handled.
  name.remove_prefix(7);
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  using Dispatch = bool (Plugins::*)(CommandCall&, std::string_view);
  using Family = std::variant<const Handlers*, Dispatch>;
  // Built once, on the first plugin call. An entry is either a plain table, run below with a fresh
  // Page, or a method that builds its own Page. A new family needs a line here, and a method only
  // when its operations share a first step.
  static const std::map<std::string_view, Family> families = {
      {"window", &Plugins::window_call},
      {"webview", &Plugins::webview_call},
      {"app", &APP_CALLS},
      {"image", &IMAGE_CALLS},
      {"menu", &Plugins::menu_call},
      {"tray", &Plugins::tray_call},
      {"path", &PATH_CALLS},
      {"store", &Plugins::store_call},
      {"global-shortcut", &Plugins::shortcut_call},
      {"resources", &RESOURCE_CALLS}};
  auto family = families.find(name.substr(0, bar));
  if (family == families.end()) return false;
  const std::string_view op = name.substr(bar + 1);
  if (auto* dispatch = std::get_if<Dispatch>(&family->second))
    return (this->*(*dispatch))(call, op);
  Page page{*this, call};
  return run(*std::get<const Handlers*>(family->second), op, page);
}

}  // namespace quill::shell
