#include "shell/desktop_shortcuts.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>

#include "util/log.h"
#include "util/thread.h"

namespace quill::shell {

namespace {

auto desktop_keys_log() { return util::logger("shortcuts"); }

struct ModName {
  unsigned mod;
  std::string_view name, portal, gnome;
};
constexpr ModName MODS[] = {{MOD_CTRL, "ctrl", "CTRL", "<Control>"},
                            {MOD_ALT, "alt", "ALT", "<Alt>"},
                            {MOD_SHIFT, "shift", "SHIFT", "<Shift>"},
                            {MOD_SUPER, "super", "LOGO", "<Super>"}};

std::string key_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string shortcut_name(const Accelerator& keys) {
  std::string out;
  for (const auto& m : MODS)
    if (keys.modifiers & m.mod) out += std::string(m.name) + "+";
  return out + key_lower(keys.key);
}

std::string portal_trigger(const Accelerator& keys) {
  std::string out;
  for (const auto& m : MODS)
    if (keys.modifiers & m.mod) out += std::string(m.portal) + "+";
  return out + keys.key;
}

std::string gnome_binding(const Accelerator& keys) {
  std::string out;
  for (const auto& m : MODS)
    if (keys.modifiers & m.mod) out += m.gnome;
  return out + keys.key;
}

bool desktop_wide(const Accelerator& keys) {
  if (keys.modifiers != 0) return true;
  // F1 to F35.
  return keys.key.size() >= 2 && keys.key[0] == 'F' &&
         std::all_of(keys.key.begin() + 1, keys.key.end(),
                     [](unsigned char c) { return std::isdigit(c); });
}

// ---- PressGate ----

std::optional<ShortcutState> PressGate::take(const std::string& name, ShortcutState state,
                                             ShortcutFrom from, TimePoint now) {
  Key& k = keys_[name];
  // A press-only way has no key state to compare: its press is known for the same one by time
  // alone, a command starting a moment after the key went down.
  const bool other_way_just_pressed =
      k.pressed_once && k.from != from &&
      (from == ShortcutFrom::command || k.from == ShortcutFrom::command) && now - k.at < SAME_PRESS;
  switch (state) {
    case ShortcutState::pressed:
      // A repeat of the held key, or the held key heard a second way.
      if (k.down || other_way_just_pressed) return std::nullopt;
      k = Key{true, from, now, true};
      return state;
    case ShortcutState::tapped:
      if (k.down || other_way_just_pressed) return std::nullopt;
      k = Key{false, from, now, true};
      return state;
    case ShortcutState::released:
      if (!k.down || k.from != from) return std::nullopt;
      k.down = false;
      return state;
  }
  return std::nullopt;
}

void PressGate::forget(const std::string& name) {
  if (auto it = keys_.find(name); it != keys_.end()) keys_.erase(it);
}

// ---- GNOME custom shortcuts ----

namespace {

constexpr const char* MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* CUSTOM_KEY = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr std::string_view CUSTOM_PATH =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
// Quill's own entries are known by their path alone.
constexpr std::string_view OWN_PREFIX = "quill-";

bool has_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

std::vector<std::string> custom_paths(GSettings* media) {
  std::vector<std::string> out;
  gchar** paths = g_settings_get_strv(media, "custom-keybindings");
  for (gchar** p = paths; p && *p; ++p) out.emplace_back(*p);
  g_strfreev(paths);
  return out;
}

bool own_path(std::string_view path) {
  return path.starts_with(CUSTOM_PATH) && path.substr(CUSTOM_PATH.size()).starts_with(OWN_PREFIX);
}

void set_paths(GSettings* media, const std::vector<std::string>& paths) {
  std::vector<const gchar*> raw;
  for (const auto& p : paths) raw.push_back(p.c_str());
  raw.push_back(nullptr);
  g_settings_set_strv(media, "custom-keybindings", raw.data());
}

// A path element GSettings takes: letters, digits and '-'.
std::string path_word(std::string_view name) {
  std::string out;
  for (unsigned char c : name) out += std::isalnum(c) ? static_cast<char>(c) : '-';
  return out;
}

void reset_entry(const std::string& path) {
  GSettings* entry = g_settings_new_with_path(CUSTOM_KEY, path.c_str());
  for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry, key);
  g_object_unref(entry);
}

// The program an entry's command starts: its first word as the shell reads it.
std::filesystem::path entry_program(const std::string& path) {
  GSettings* entry = g_settings_new_with_path(CUSTOM_KEY, path.c_str());
  gchar* command = g_settings_get_string(entry, "command");
  g_object_unref(entry);
  std::filesystem::path program;
  gchar** argv = nullptr;
  if (command && g_shell_parse_argv(command, nullptr, &argv, nullptr) && argv && argv[0])
    program = argv[0];
  g_strfreev(argv);
  g_free(command);
  return program;
}

}  // namespace

bool GnomeCustomShortcuts::available() { return has_schema(MEDIA_KEYS) && has_schema(CUSTOM_KEY); }

void GnomeCustomShortcuts::bind(const std::vector<Binding>& bindings) {
  if (!available()) return;
  GSettings* media = g_settings_new(MEDIA_KEYS);
  std::vector<std::string> keep;
  std::set<std::string> wanted;
  for (const auto& b : bindings)
    wanted.insert(std::string(CUSTOM_PATH) + std::string(OWN_PREFIX) + path_word(b.name) + "/");
  for (auto& p : custom_paths(media)) {
    if (own_path(p) && !wanted.contains(p)) {
      reset_entry(p);
      continue;
    }
    if (!own_path(p)) keep.push_back(std::move(p));
  }
  gchar* program = g_shell_quote(program_.c_str());
  for (const auto& b : bindings) {
    const std::string path =
        std::string(CUSTOM_PATH) + std::string(OWN_PREFIX) + path_word(b.name) + "/";
    GSettings* entry = g_settings_new_with_path(CUSTOM_KEY, path.c_str());
    const std::string title = "Quill: " + shortcut_display(b.accelerator);
    const std::string command = fmt::format("{} {} {}", program, SHORTCUT_ARG, b.name);
    g_settings_set_string(entry, "name", title.c_str());
    g_settings_set_string(entry, "command", command.c_str());
    g_settings_set_string(entry, "binding", gnome_binding(b.keys).c_str());
    g_object_unref(entry);
    keep.push_back(path);
  }
  g_free(program);
  set_paths(media, keep);
  g_settings_sync();
  g_object_unref(media);
  desktop_keys_log()->info("shortcuts: {} GNOME custom shortcuts set for Quill", bindings.size());
}

void GnomeCustomShortcuts::remove_all() {
  remove_if([](const std::filesystem::path&) { return true; });
}

std::size_t GnomeCustomShortcuts::remove_if(
    const std::function<bool(const std::filesystem::path&)>& ours) {
  if (!available()) return 0;
  GSettings* media = g_settings_new(MEDIA_KEYS);
  std::vector<std::string> keep;
  std::size_t removed = 0;
  for (auto& p : custom_paths(media)) {
    if (own_path(p) && ours(entry_program(p))) {
      reset_entry(p);
      ++removed;
    } else {
      keep.push_back(std::move(p));
    }
  }
  set_paths(media, keep);
  g_settings_sync();
  g_object_unref(media);
  if (removed)
    desktop_keys_log()->info("shortcuts: Quill's {} GNOME custom shortcuts removed", removed);
  return removed;
}

std::map<std::string, std::pair<std::string, std::string>> GnomeCustomShortcuts::entries() {
  std::map<std::string, std::pair<std::string, std::string>> out;
  if (!available()) return out;
  GSettings* media = g_settings_new(MEDIA_KEYS);
  for (const auto& p : custom_paths(media)) {
    if (!own_path(p)) continue;
    GSettings* entry = g_settings_new_with_path(CUSTOM_KEY, p.c_str());
    gchar* binding = g_settings_get_string(entry, "binding");
    gchar* command = g_settings_get_string(entry, "command");
    std::string name(p.substr(CUSTOM_PATH.size() + OWN_PREFIX.size()));
    if (!name.empty() && name.back() == '/') name.pop_back();
    out[name] = {binding, command};
    g_free(binding);
    g_free(command);
    g_object_unref(entry);
  }
  g_object_unref(media);
  return out;
}

// ---- SessionShortcuts ----

SessionShortcuts::SessionShortcuts(Ways ways) : ways_(std::move(ways)) {
  if (!ways_.use_portal) return;
  auto delivery = [this](const std::string& name, ShortcutState state) {
    deliver(name, state, ShortcutFrom::portal);
  };
  PortalShortcuts::Reports reports;
  reports.ready = [this](bool available) { portal_ready(available); };
  reports.triggers = [this](std::vector<std::pair<std::string, std::string>> t) {
    if (ways_.session) ways_.session->set_desktop_triggers(std::move(t));
  };
  reports.bound = [this](bool bound) {
    if (ways_.session) ways_.session->set_portal_bound(bound);
  };
  reports.escape = [this](bool approved) {
    if (ways_.session) ways_.session->set_portal_escape(approved);
  };
  if (ways_.make_portal) {
    portal_ = ways_.make_portal(std::move(delivery), std::move(reports));
  } else {
    PortalShortcuts::Options options;
    // mutter repeats a held shortcut's press at the keyboard's rhythm.
    options.desktop_repeats = ways_.session && ways_.session->facts().desktop_is("GNOME");
    portal_ = std::make_unique<PortalShortcuts>(std::move(delivery), std::move(reports),
                                                std::move(options));
  }
}

bool SessionShortcuts::is_escape(const Accelerator& keys) {
  return keys.modifiers == 0 && keys.key == "Escape";
}

SessionShortcuts::~SessionShortcuts() {
  // The portal's thread may still deliver: it goes first.
  std::unique_ptr<DesktopBinder> portal;
  {
    std::lock_guard lock(mutex_);
    portal = std::move(portal_);
  }
  portal.reset();
}

std::expected<void, std::string> SessionShortcuts::register_shortcut(std::string accelerator,
                                                                     ShortcutHandler handler) {
  auto keys = parse_accelerator(accelerator);
  if (!keys) return std::unexpected(keys.error());
  if (const auto* own = window_key(accelerator)) return std::unexpected(window_key_refusal(*own));
  {
    std::lock_guard lock(mutex_);
    if (entries_.contains(accelerator))
      return std::unexpected(accelerator + " is already registered");
  }
  const std::string name = shortcut_name(*keys);
  auto grabbed = ways_.x11->register_shortcut(accelerator,
                                              [this, name](std::string_view, ShortcutState state) {
                                                deliver(name, state, ShortcutFrom::x11);
                                              });
  const bool wayland = ways_.session && ways_.session->facts().wayland();
  const bool escape = wayland && is_escape(*keys);
  if (!grabbed) {
    // Under Wayland the grab only ever served X11 windows; the desktop's way serves the rest.
    bool desktop_way = wayland && desktop_wide(*keys);
    if (escape) {
      std::lock_guard lock(mutex_);
      desktop_way = portal_available_.value_or(false);
    }
    if (!desktop_way) return grabbed;
    desktop_keys_log()->info("shortcuts: {} only through the desktop ({})", accelerator,
                             grabbed.error());
  }
  {
    std::lock_guard lock(mutex_);
    entries_[accelerator] = Entry{*keys, std::move(handler)};
    if (escape && portal_) portal_->claim_escape(true);
  }
  if (wayland && desktop_wide(*keys)) rebind();
  return {};
}

std::expected<void, std::string> SessionShortcuts::unregister(std::string_view accelerator) {
  Accelerator keys;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(accelerator);
    if (it == entries_.end())
      return std::unexpected(std::string(accelerator) + " is not registered");
    keys = it->second.keys;
    gate_.forget(shortcut_name(keys));
    entries_.erase(it);
  }
  (void)ways_.x11->unregister(accelerator);
  const bool wayland = ways_.session && ways_.session->facts().wayland();
  if (wayland && is_escape(keys)) {
    std::lock_guard lock(mutex_);
    if (portal_) portal_->claim_escape(false);
  }
  if (wayland && desktop_wide(keys)) rebind();
  return {};
}

bool SessionShortcuts::is_registered(std::string_view accelerator) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(accelerator);
}

void SessionShortcuts::unregister_all() {
  std::vector<std::string> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [a, e] : entries_) all.push_back(a);
  }
  for (const auto& a : all) (void)unregister(a);
}

bool SessionShortcuts::command_press(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
      return shortcut_name(e.second.keys) == name;
    });
    if (!known) return false;
  }
  deliver(std::string(name), ShortcutState::tapped, ShortcutFrom::command);
  return true;
}

void SessionShortcuts::deliver(const std::string& name, ShortcutState state, ShortcutFrom from) {
  ShortcutHandler handler;
  std::string accelerator;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& e) { return shortcut_name(e.second.keys) == name; });
    if (it == entries_.end()) return;
    auto let = gate_.take(name, state, from, std::chrono::steady_clock::now());
    if (!let) return;
    state = *let;
    handler = it->second.handler;
    accelerator = it->first;
  }
  util::catch_and_log("shortcuts: a shortcut handler failed", [&] { handler(accelerator, state); });
}

void SessionShortcuts::rebind() {
  std::vector<DesktopBinder::Binding> bindings;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [accelerator, e] : entries_)
      if (desktop_wide(e.keys)) bindings.push_back({shortcut_name(e.keys), accelerator, e.keys});
    if (portal_ && portal_available_.value_or(false)) portal_->bind(bindings);
    if (!gnome_) return;
  }
  gnome_->bind(bindings);
}

void SessionShortcuts::portal_ready(bool available) {
  {
    std::lock_guard lock(mutex_);
    portal_available_ = available;
  }
  desktop_keys_log()->info("shortcuts: the desktop's shortcut portal is {}",
                           available ? "there" : "not there");
  if (ways_.session && !available)
    ways_.session->set_gnome_custom_possible(ways_.session->facts().desktop_is("GNOME") &&
                                             GnomeCustomShortcuts::available());
  settle_way();
  if (available) rebind();
}

std::expected<void, std::string> SessionShortcuts::use_gnome_shortcuts(bool on) {
  if (!on) {
    {
      std::lock_guard lock(mutex_);
      gnome_.reset();
    }
    GnomeCustomShortcuts::remove_all();
    settle_way();
    return {};
  }
  if (!GnomeCustomShortcuts::available())
    return std::unexpected(std::string(
        "This desktop has no GNOME custom shortcuts, so Quill can't add its shortcuts there."));
  {
    std::lock_guard lock(mutex_);
    if (!gnome_) gnome_ = std::make_unique<GnomeCustomShortcuts>(ways_.program);
  }
  rebind();
  settle_way();
  return {};
}

bool SessionShortcuts::gnome_shortcuts_on() const {
  std::lock_guard lock(mutex_);
  return gnome_ != nullptr;
}

void SessionShortcuts::settle_way() {
  if (!ways_.session) return;
  if (!ways_.session->facts().wayland()) {
    ways_.session->set_shortcuts(ShortcutWay::x11_grabs);
    return;
  }
  ShortcutWay way = ShortcutWay::x11_apps_only;
  {
    std::lock_guard lock(mutex_);
    if (portal_available_.value_or(false))
      way = ShortcutWay::portal;
    else if (gnome_)
      way = ShortcutWay::gnome_custom;
  }
  ways_.session->set_shortcuts(way);
}

std::shared_ptr<GlobalShortcuts> make_session_shortcuts(std::shared_ptr<DesktopSession> session,
                                                        std::filesystem::path program) {
  SessionShortcuts::Ways ways;
  ways.x11 = make_x11_global_shortcuts();
  ways.use_portal = session && session->facts().wayland();
  ways.session = std::move(session);
  ways.program = std::move(program);
  return std::make_shared<SessionShortcuts>(std::move(ways));
}

}  // namespace quill::shell
