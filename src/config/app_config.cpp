/*
 * Builds the shell's start-up context: the main window, the content security policy, the table of
 * which window may call which command, and the values fixed by the build. Names turn into access
 * in three steps: the command lists give a catalogue of permissions, capabilities grants some of
 * these by identifier, and AccessTable::build resolves the grants into sets of windows per
 * command. generate_context checks the build's values, then joins these parts with the packed
 * assets and stops with an error at the first one that doesn't hold.
 */
#include "config/app_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "config/command_names.h"
#include "quill/build_settings.h"
#include "shell/image.h"
#include "util/test_switch.h"

namespace quill::config {

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = std::string(MAIN_WINDOW);
  w.url = "index.html";
  w.title = std::string(PRODUCT_NAME);
  w.width = 960;
  w.height = 800;
  w.min_width = 500;
  w.min_height = 400;
  // Opaque, in the interface's own background colour (its loading screen and home view, the
  // same for both themes): the window looks ready from its first frame, long before the page
  // paints, instead of being a title bar over whatever lies behind it.
  w.transparent = false;
  w.background = shell::WindowConfig::Background{.light = MAIN_BACKGROUND, .dark = MAIN_BACKGROUND};
  w.visible = true;
  w.focus = true;
  w.decorations = true;
  w.resizable = true;
  return w;
}

namespace {

struct Directive {
  std::string_view name;
  std::string sources;
};

// Kept as a list, so the policy text has this order each time. base-uri and form-action are named
// because default-src doesn't stand in for them. Inline styles are allowed, while inline scripts
// need a digest added by content_security_policy.
std::vector<Directive> directives() {
  return {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' data: blob:"},
      {"connect-src", fmt::format("'self' ipc: http://ipc.localhost {} {}", ANALYTICS_INGEST_ORIGIN,
                                  ANALYTICS_ASSETS_ORIGIN)},
      {"frame-src", "'none'"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"form-action", "'none'"},
  };
}

}  // namespace

std::string content_security_policy() { return content_security_policy({}); }

// Digests go in as they come, so each must already be a quoted source such as 'sha256-...'. They
// join script-src alone: with one digest D the text begins default-src 'self'; script-src 'self'
// D; and goes on with style-src.
std::string content_security_policy(const std::vector<std::string>& digests) {
  std::string out;
  for (auto& d : directives()) {
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += d.sources;
    if (d.name == "script-src")
      for (const auto& digest : digests) out += ' ' + digest;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Access lists

const std::vector<std::string_view>& AccessTable::program_commands() {
  // Both the catalogue and the main window's grants are made from this list, so a name added to
  // PROGRAM_COMMANDS can be called by the main window without a further step.
  static const std::vector<std::string_view> names(PROGRAM_COMMANDS.begin(),
                                                   PROGRAM_COMMANDS.end());
  return names;
}

namespace {

// The shell's own commands a page may be granted, by family.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& shell_families() {
  // The main window is granted each operation here, so adding one opens it to that page. The
  // spelling matters, since the command text is built from it: family window and operation show
  // give plugin:window|show.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> families = {
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"app",
       {"name", "version", "identifier", "bundle_type", "shell_version", "set_app_theme",
        "register_listener", "remove_listener"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "create_default",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "is_checked",
        "set_checked",
        "set_accelerator",
        "set_icon",
        "set_as_app_menu",
        "set_as_window_menu"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows",
        "current_monitor",
        "primary_monitor",
        "available_monitors",
        "monitor_from_point",
        "cursor_position",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "scale_factor",
        "title",
        "theme",
        "is_visible",
        "is_focused",
        "is_enabled",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_maximized",
        "is_minimized",
        "is_fullscreen",
        "is_always_on_top",
        "show",
        "hide",
        "set_focus",
        "set_size",
        "set_min_size",
        "set_position",
        "set_always_on_top",
        "internal_toggle_maximize"}},
      {"global-shortcut", {"register", "unregister", "is_registered"}},
      {"store",
       {"load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys", "values",
        "entries", "length", "reload", "save"}},
  };
  return families;
}

// Components whose commands no page may call: the core drives them itself.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>&
core_only_families() {
  // These are in the catalogue but capabilities grants none of them, so build knows their
  // identifiers while allowed refuses their commands in every window.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> families = {
      {"autostart", {"enable", "disable", "is_enabled"}},
      {"deep-link", {"get_current", "register", "unregister", "is_registered"}},
      {"dialog", {"open", "save", "message", "ask", "confirm"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  return families;
}

std::string kebab(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The catalogue's component of a shell family: the core families carry "core:".
std::string component_of(std::string_view family) {
  // window becomes core:window while store stays store. A family left out of this set gets the
  // core: prefix, in the catalogue and the grants alike.
  static const std::set<std::string_view> own = {"global-shortcut", "store",  "autostart",
                                                 "deep-link",       "dialog", "updater"};
  return own.contains(family) ? std::string(family) : "core:" + std::string(family);
}

void add_pair(std::vector<Permission>& out, std::string_view op, std::string command) {
  out.push_back({"allow-" + kebab(op), {command}, false});
  out.push_back({"deny-" + kebab(op), {std::move(command)}, true});
}

}  // namespace

// Family window with operation is_focused gives, under core:window, allow-is-focused and
// deny-is-focused, both for the command plugin:window|is_focused. Program commands sit under quill
// with their bare names.
const PermissionCatalogue& permission_catalogue() {
  static const PermissionCatalogue catalogue = [] {
    PermissionCatalogue c;
    for (auto name : AccessTable::program_commands()) add_pair(c["quill"], name, std::string(name));
    for (const auto* list : {&shell_families(), &core_only_families()})
      for (const auto& [family, ops] : *list)
        for (auto op : ops)
          add_pair(c[component_of(family)], op, fmt::format("plugin:{}|{}", family, op));
    return c;
  }();
  return catalogue;
}

// The main window gets the program's commands and the shell families; each overlay gets its own
// few, the two page-wide ones and the events. Identifiers are made with the same kebab and
// component_of as the catalogue, because one that differs by a character makes build fail.
const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> grants = [] {
    std::vector<Capability> out;
    Capability main{std::string(MAIN_WINDOW), {}};
    for (auto name : AccessTable::program_commands())
      main.permissions.push_back("quill:allow-" + kebab(name));
    for (const auto& [family, ops] : shell_families())
      for (auto op : ops) main.permissions.push_back(component_of(family) + ":allow-" + kebab(op));
    out.push_back(std::move(main));
    const std::vector<std::string> events = {"core:event:allow-emit", "core:event:allow-emit-to",
                                             "core:event:allow-listen",
                                             "core:event:allow-unlisten"};
    // Every page formats with the core's locale tag and reports its render errors.
    const std::vector<std::string> every_page = {"quill:allow-system-locale",
                                                 "quill:allow-log-render-error"};
    auto overlay = [&](const char* window, std::vector<std::string> own) {
      Capability c{window, std::move(own)};
      c.permissions.insert(c.permissions.end(), every_page.begin(), every_page.end());
      c.permissions.insert(c.permissions.end(), events.begin(), events.end());
      out.push_back(std::move(c));
    };
    overlay("voicebar", {"quill:allow-copy-unpasted"});
    overlay("quicktodo", {"quill:allow-add-todo", "quill:allow-hide-quick-todo"});
    // No commands of its own: the shared event grants are enough for it to emit and listen.
    overlay("callbanner", {});
    overlay("polishchanges", {});
    return out;
  }();
  return grants;
}

// Resolves each identifier to its commands and turns the result round, from permissions per window
// into windows per command, the direction in which allowed asks. The first identifier that doesn't
// resolve ends it with an error, so no partly filled table gets out.
std::expected<AccessTable, std::string> AccessTable::build(const PermissionCatalogue& catalogue,
                                                           const std::vector<Capability>& grants) {
  // The tag is needed: the default constructor calls build, so using it here would recurse without
  // end.
  AccessTable table{Empty{}};
  for (const auto& capability : grants) {
    for (const auto& id : capability.permissions) {
      // The last colon splits, since a component can hold one itself: core:window:allow-show is
      // component core:window and name allow-show.
      const auto colon = id.rfind(':');
      if (colon == std::string::npos)
        return std::unexpected("a permission without a component: " + id);
      auto component = catalogue.find(std::string_view(id).substr(0, colon));
      if (component == catalogue.end()) return std::unexpected("no component for " + id);
      const std::string_view name = std::string_view(id).substr(colon + 1);
      auto permission = std::find_if(component->second.begin(), component->second.end(),
                                     [&](const Permission& p) { return p.identifier == name; });
      if (permission == component->second.end()) return std::unexpected("unknown permission " + id);
      // The table of denied commands is empty: a deny permission is never granted.
      if (permission->deny) return std::unexpected("a window can't be granted " + id);
      for (const auto& command : permission->commands)
        table.grants_[command].insert(capability.window);
    }
  }
  return table;
}

AccessTable::AccessTable() {
  auto built = build(permission_catalogue(), capabilities());
  // A failed build leaves the table empty, and then allowed refuses every call.
  if (built) grants_ = std::move(built->grants_);
}

// A page that isn't local is refused before any lookup, and a command without an entry is refused
// too, so a new command stays closed until a grant names it.
bool AccessTable::allowed(std::string_view command, std::string_view window, bool local) const {
  if (!local) return false;
  auto it = grants_.find(command);
  return it != grants_.end() && it->second.contains(window);
}

const std::set<std::string, std::less<>>& AccessTable::windows_of(std::string_view command) const {
  // The empty set is static so that a reference to it can be returned; otherwise the reference
  // points into this table and ends with it.
  static const std::set<std::string, std::less<>> none;
  auto it = grants_.find(command);
  return it == grants_.end() ? none : it->second;
}

std::vector<std::string> AccessTable::commands_of(std::string_view window) const {
  std::vector<std::string> out;
  for (const auto& [command, windows] : grants_)
    if (windows.contains(window)) out.push_back(command);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Values of the build

BuildValues BuildValues::of_build() {
  BuildValues v;
  // Under the test switch a copy in an install folder reports its install.json's version.
  v.version = util::test_switch::version().value_or(build::APP_VERSION);
  v.downloads_base = build::DOWNLOADS_BASE_URL;
#ifdef NDEBUG
  constexpr bool debug = false;
#else
  constexpr bool debug = true;
#endif
  v.use_dev_server = dev_server_allowed(debug, std::getenv("QUILL_DEV_SERVER"));
  return v;
}

// The null test has to come before the string_view, which can't be made from null. Just the exact
// text 1 counts, so true or yes leaves it off, and a release build ignores the switch.
bool dev_server_allowed(bool debug_build, const char* switch_value) {
  return debug_build && switch_value && std::string_view(switch_value) == "1";
}

// Accepts a scheme, a host, an optional port and an optional path. After the scheme, host:8080/x
// splits into the authority host:8080, then the host and the port 8080. A user name or a bracketed
// IPv6 address fails the port or host checks.
std::expected<void, std::string> check_address(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected("no scheme");
  for (char c : text.substr(0, sep))
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::unexpected("a bad scheme");
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    // Five digits at most keeps std::stoi within int, so it can't throw; 65535 passes and 65536
    // doesn't.
    if (port.empty() || port.size() > 5) return std::unexpected("a bad port");
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected("a bad port");
    if (std::stoi(std::string(port)) > 65535) return std::unexpected("a bad port");
  }
  if (host.empty()) return std::unexpected("no host");
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
      return std::unexpected("a bad host");
  // This covers the path too, which the host check never saw. Bytes above 0x7f pass.
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::unexpected("a space or control character");
  return {};
}

// Takes three dotted numbers and an optional suffix: 1.2.3-rc.1 splits into the core 1.2.3 and the
// tail -rc.1. A leading v fails as a bad number.
std::expected<void, std::string> check_semver(std::string_view text) {
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  const std::string_view tail = text.substr(core.size());
  int parts = 0;
  while (true) {
    const auto dot = core.find('.');
    const std::string_view n = core.substr(0, dot);
    // 0 passes but 01 doesn't. An empty piece catches 1..3 and also a trailing dot, which leaves
    // an empty core for the next pass.
    if (n.empty() || (n.size() > 1 && n[0] == '0')) return std::unexpected("a bad number");
    for (char c : n)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected("a bad number");
    ++parts;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (parts != 3) return std::unexpected("not three numbers");
  if (!tail.empty()) {
    if (tail.size() == 1) return std::unexpected("an empty suffix");
    for (char c : tail.substr(1))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+')
        return std::unexpected("a bad suffix");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

std::expected<shell::Context, std::string> generate_context(const AssetTable& assets) {
  auto ctx = generate_context(assets, BuildValues::of_build());
  // The test switch's stand-in downloads host serves the updates too, checked with its key
  // (util/test_switch.h).
  if (auto cloud = util::test_switch::cloud(); ctx && cloud)
    ctx->components["updater"] = {{"endpoints", {*cloud + "/update-manifest.json"}},
                                  {"pubkey", util::test_switch::models_key().value_or("")}};
  return ctx;
}

std::expected<shell::Context, std::string> generate_context(const AssetTable& assets,
                                                            const BuildValues& values) {
  // The three values read while building: a malformed one fails the whole context.
  if (auto r = check_semver(values.version); !r)
    return std::unexpected(
        fmt::format("the version {} doesn't read: {}", values.version, r.error()));
  if (auto r = check_address(values.dev_server); !r)
    return std::unexpected(
        fmt::format("the development address {} doesn't read: {}", values.dev_server, r.error()));
  const std::string endpoint = values.downloads_base + "/update-manifest.json";
  // check_address takes any alphabetic scheme, so https is tested apart. When that is the sole
  // failure r holds no error, and the message must not read r.error().
  if (auto r = check_address(endpoint); !r || !endpoint.starts_with("https://"))
    return std::unexpected(fmt::format("the updater endpoint {} is not an https address{}{}",
                                       endpoint, r ? "" : ": ", r ? "" : r.error()));

  shell::Context ctx;
  ctx.product_name = std::string(PRODUCT_NAME);
  ctx.version = values.version;
  ctx.identifier = build::BUNDLE_ID;
  ctx.windows.push_back(main_window());
  if (values.use_dev_server) {
    ctx.dev_origin = values.dev_server;
    ctx.windows.front().url = values.dev_server + "/";
  }
  ctx.components["deep-link"] = {{"desktop", {{"schemes", {std::string(DEEP_LINK_SCHEME)}}}}};
  ctx.components["updater"] = {{"endpoints", {endpoint}},
                               {"pubkey", std::string(build::UPDATER_PUBKEY)}};

  // The window icon: the packed app icon as 512 × 512 RGBA pixels.
  auto icon_file = assets.get(WINDOW_ICON_PATH);
  if (!icon_file) return std::unexpected(fmt::format("no window icon at {}", WINDOW_ICON_PATH));
  auto icon = shell::decode_image(icon_file->bytes);
  if (!icon) return std::unexpected("the window icon doesn't read: " + icon.error());
  if (icon->width != WINDOW_ICON_SIZE || icon->height != WINDOW_ICON_SIZE)
    return std::unexpected(fmt::format("the window icon is {} × {}, not {} × {}", icon->width,
                                       icon->height, WINDOW_ICON_SIZE, WINDOW_ICON_SIZE));
  ctx.icon = std::move(*icon);

  // The digests are worked out once; the table never changes while the program runs.
  const std::string policy = content_security_policy(assets.script_digests());
  // The policy is copied in, but the asset table is held by reference here and in ctx.asset, so it
  // must outlive the context.
  ctx.serve = [&assets, policy](std::string_view path) {
    shell::ServedFile out;
    auto asset = assets.resolve(path);
    if (!asset) {
      out.content_type = "text/plain";
      out.body = "not found";
      return out;
    }
    out.body = std::move(asset->bytes);
    out.content_type = asset->content_type;
    // A policy governs the document that carries it, so just HTML gets one. The match is exact: a
    // content type with a charset added would go out without the policy.
    if (out.content_type == "text/html")
      out.headers.emplace_back("Content-Security-Policy", policy);
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return out;
  };
  ctx.asset = [&assets](std::string_view path) -> std::optional<std::string> {
    auto asset = assets.get(path);
    if (!asset) return std::nullopt;
    return std::move(asset->bytes);
  };
  // The catalogue, then the table, then the authority.
  auto table = AccessTable::build(permission_catalogue(), capabilities());
  // Built here instead of with AccessTable's default constructor, which would turn the same error
  // into an empty table and not report it.
  if (!table) return std::unexpected("the access table doesn't build: " + table.error());
  // The callback may be copied, and the copies share this one table, which is const and so needs
  // no lock.
  auto shared = std::make_shared<const AccessTable>(std::move(*table));
  ctx.access = [shared](std::string_view command, std::string_view window, std::string_view,
                        bool local) { return shared->allowed(command, window, local); };
  return ctx;
}

}  // namespace quill::config
