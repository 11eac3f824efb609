/*
 * Brings key events from X11 grabs, the desktop's portal and commands started by GNOME together as
 * presses and releases of registered shortcuts. They meet in deliver(), where PressGate drops a
 * press heard a second way before the handler is called. Commands carry no release, so their
 * presses first go through a reading of the key repeat, and a thread ends a hold once the repeats
 * stop. mutex_ guards the entries, the gate and the command state, and is let go before handlers
 * run. Registering tries the X11 grab first, then hands the whole set to the desktop's binders.
 */
#include "shell/desktop_shortcuts.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.h"
#include "util/thread.h"
#include "util/ascii.h"

namespace quill::shell {

namespace {

auto desktop_keys_log() { return util::logger("shortcuts"); }

// One modifier bit with its spelling in shortcut names, in portal triggers and in GNOME bindings.
// The GNOME text carries its own brackets, so gnome_binding() puts no '+' between the parts.
struct ModName {
  unsigned mod;
  std::string_view name, portal, gnome;
};
// The order here is the order of modifiers in a shortcut's name. GNOME keeps those names in its
// commands from one run to the next and command_press() compares them exactly, so with another
// order the entries of an earlier run would name shortcuts nobody knows.
constexpr ModName MODS[] = {{MOD_CTRL, "ctrl", "CTRL", "<Control>"},
                            {MOD_ALT, "alt", "ALT", "<Alt>"},
                            {MOD_SHIFT, "shift", "SHIFT", "<Shift>"},
                            {MOD_SUPER, "super", "LOGO", "<Super>"}};

std::string key_lower(std::string s) { return util::ascii_lower(s); }

}  // namespace

// Walks MODS rather than the order the user typed, and lowers the key's case. Alt and Super with
// the key "D" give "alt+super+d".
std::string shortcut_name(const Accelerator& keys) {
  std::string out;
  for (const auto& m : MODS)
    if (keys.modifiers & m.mod) out += std::string(m.name) + "+";
  return out + key_lower(keys.key);
}

// The key keeps the spelling it has in the accelerator; only shortcut_name() lowers it. Alt and
// Super with "D" give "ALT+LOGO+D".
std::string portal_trigger(const Accelerator& keys) {
  std::string out;
  for (const auto& m : MODS)
    if (keys.modifiers & m.mod) out += std::string(m.portal) + "+";
  return out + keys.key;
}

// Alt and Super with "D" give "<Alt><Super>D".
std::string gnome_binding(const Accelerator& keys) {
  std::string out;
  for (const auto& m : MODS)
    if (keys.modifiers & m.mod) out += m.gnome;
  return out + keys.key;
}

// One modifier of any kind is enough. Without one, the size test keeps the letter "F" out, while
// "F5" passes, and "Escape" fails on its first character.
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
  // An unknown name gets a fresh Key here. Its pressed_once is false, so its empty time is never
  // taken for a recent press.
  Key& k = keys_[name];
  // A press-only way has no key state to compare: its press is known for the same one by time
  // alone, a command starting a moment after the key went down.
  const bool other_way_just_pressed =
      k.pressed_once && k.from != from &&
      (from == ShortcutFrom::command || k.from == ShortcutFrom::command) && now - k.at < SAME_PRESS;
  // A hold out of the grab's sight hears its key no more: the next press ends it.
  const bool held = k.down && !k.unseen;
  // Say the portal's press counts at 0 ms. A command at 200 ms is dropped by time; one at 500 ms
  // is still dropped if the portal holds the key, but is a new press if the portal's release came
  // in between. Two ways that both tell releases, X11 and the portal, are compared by the hold
  // alone.
  switch (state) {
    case ShortcutState::pressed:
      // A repeat of the held key, or the held key heard a second way.
      if (held || other_way_just_pressed) return std::nullopt;
      // Replacing the whole Key also clears `unseen`, so the new press is an ordinary hold again.
      // Only a press that counts sets the time; a dropped one leaves it, so echoes can't stretch
      // the SAME_PRESS window.
      k = Key{true, from, now, true};
      return state;
    case ShortcutState::tapped:
      if (held || other_way_just_pressed) return std::nullopt;
      // The key isn't left down, since no release follows a tap. The time is still kept, so the
      // same press coming a second way shortly after is recognised.
      k = Key{false, from, now, true};
      return state;
    case ShortcutState::released:
      // A way whose press was dropped still sends its release. Letting that one through would end
      // a hold the first way still has.
      if (!k.down || k.from != from) return std::nullopt;
      k.down = false;
      return state;
  }
  return std::nullopt;
}

// The key stays down and is only marked: a release from the grab would still count, but the next
// press is no longer taken for a repeat. A second report for the same hold returns false, so the
// news goes out once.
bool PressGate::lose_sight(const std::string& name) {
  auto it = keys_.find(name);
  if (it == keys_.end() || !it->second.down || it->second.from != ShortcutFrom::x11 ||
      it->second.unseen)
    return false;
  it->second.unseen = true;
  return true;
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

// g_settings_new() ends the process when a schema isn't installed, so the GNOME code asks here
// before it opens one. TRUE makes the lookup search the parent sources too.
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

// Both parts must match: an entry the user made in GNOME's settings lies under the same
// CUSTOM_PATH but lacks the "quill-" prefix.
bool own_path(std::string_view path) {
  return path.starts_with(CUSTOM_PATH) && path.substr(CUSTOM_PATH.size()).starts_with(OWN_PREFIX);
}

// The array borrows its pointers from `paths` and ends with the null that GLib uses to find the
// end. An empty list is written as an empty array.
void set_paths(GSettings* media, const std::vector<std::string>& paths) {
  std::vector<const gchar*> raw;
  for (const auto& p : paths) raw.push_back(p.c_str());
  raw.push_back(nullptr);
  g_settings_set_strv(media, "custom-keybindings", raw.data());
}

// A path element GSettings takes: letters, digits and '-'.
std::string path_word(std::string_view name) {
  // "ctrl+shift+space" becomes "ctrl-shift-space". The '+' is lost here, so the name
  // command_press() needs is taken from the entry's command and not from its path.
  std::string out;
  for (unsigned char c : name) out += std::isalnum(c) ? static_cast<char>(c) : '-';
  return out;
}

// Taking a path off the list doesn't clear the values stored under it; without the reset they
// would show up again if the path were ever listed anew.
void reset_entry(const std::string& path) {
  GSettings* entry = g_settings_new_with_path(CUSTOM_KEY, path.c_str());
  for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry, key);
  g_object_unref(entry);
}

// The program an entry's command starts: its first word as the shell reads it.
std::filesystem::path entry_program(const std::string& path) {
  // Undoes the g_shell_quote() of bind(), so a program path with spaces comes back whole. An empty
  // command, or one the shell couldn't parse, gives an empty path.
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

namespace {
std::atomic<bool> g_keeping_entries{false};
}  // namespace

// One flag for the whole process, and nothing here sets it back. bind() heeds it; remove_if() and
// remove_all() don't, so entries can still be taken out on request.
void GnomeCustomShortcuts::keep_entries() { g_keeping_entries.store(true); }

// Rewrites the list in two steps: first it picks the paths that stay, then it sets the wanted
// entries and appends them. With the list [custom0, quill-ctrl-space, quill-alt-d], where this run
// wrote both Quill entries and only ctrl+space is still wanted, quill-alt-d is reset and the list
// becomes [custom0, quill-ctrl-space].
void GnomeCustomShortcuts::bind(const std::vector<Binding>& bindings) {
  if (!available()) return;
  std::lock_guard lock(mutex_);
  if (g_keeping_entries.load()) return;
  GSettings* media = g_settings_new(MEDIA_KEYS);
  std::vector<std::string> keep;
  std::set<std::string> wanted;
  for (const auto& b : bindings)
    wanted.insert(std::string(CUSTOM_PATH) + std::string(OWN_PREFIX) + path_word(b.name) + "/");
  for (auto& p : custom_paths(media)) {
    // Left out of `keep` because the loop below appends the path again; keeping it here too would
    // list it twice.
    if (own_path(p) && wanted.contains(p)) continue;  // set again below
    // Only an entry this run set and no longer wants goes (its key was changed or dropped). One
    // of an earlier run stays while the shortcuts register one by one at the start (the window's
    // come once its page runs), so its key keeps starting Quill meanwhile.
    if (own_path(p) && written_.contains(p)) {
      reset_entry(p);
      written_.erase(p);
      continue;
    }
    keep.push_back(std::move(p));
  }
  // Quoted because GNOME hands the command to be split like a shell line; a space in the path
  // would otherwise cut the program's name in two.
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
    written_.insert(path);
  }
  g_free(program);
  // The list is written after the entries' own values, so a path is complete by the time it is
  // listed.
  set_paths(media, keep);
  // GSettings writes in the background. Waiting here gets the changes out even if the process ends
  // right after.
  g_settings_sync();
  g_object_unref(media);
  desktop_keys_log()->info("shortcuts: {} GNOME custom shortcuts set for Quill", bindings.size());
}

// Says yes to whatever program an entry starts, so entries written by another copy of Quill go as
// well.
void GnomeCustomShortcuts::remove_all() {
  remove_if([](const std::filesystem::path&) { return true; });
}

// `ours` gets an empty path for an entry whose command can't be read, and has to decide about that
// case too. It is asked before the reset, which clears the command it judges by.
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
    // Cuts ".../custom-keybindings/quill-ctrl-space/" down to "ctrl-space". The keys of the map
    // are thus in the path's spelling, with '-' where shortcut_name() has '+'.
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

// ---- launches of `quill --shortcut` ----

namespace {

// A small /proc file, read with plain reads: a process that ends meanwhile fails the read
// (ESRCH), which the standard streams may throw for.
std::string read_small(const std::filesystem::path& path) {
  // Returns what was read up to the end or the first error, and an empty string when the file
  // can't be opened, so callers treat a process that has gone like one with nothing to tell. The
  // size is checked before each read, so the result may pass 65536 by part of one buffer.
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; out.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// When the process started, on the steady clock: /proc gives it in clock ticks since boot.
std::optional<std::chrono::steady_clock::time_point> process_start(const std::string& stat) {
  // The command's name is in parentheses and may hold anything: the fields after it count from
  // the last ')'. starttime is the 22nd field, the 20th after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  unsigned long long ticks = 0;
  // Counting starts at 3 because the process number and the name are the first two fields. In "42
  // (a) b) S 1 ..." the last ')' is the one before S, so S is field 3 whatever the name holds.
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const auto end = stat.find(' ', at);
    if (field == 22) {
      ticks = std::strtoull(stat.c_str() + at, nullptr, 10);
      break;
    }
    if (end == std::string::npos) return std::nullopt;
    at = end;
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  // Zero ticks is what strtoull() gives for text that is no number, so it counts as a failed read.
  if (hz <= 0 || ticks == 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  // With 100 ticks a second, 12345 ticks are 123.45 s after boot. If the system has been up 123.70
  // s, the process is 250 ms old, and the result is the steady clock's now less 250 ms. Only the
  // age crosses from one clock to the other, as their zero points needn't agree.
  const auto started = std::chrono::nanoseconds(static_cast<long long>(ticks * 1'000'000'000ULL /
                                                                       static_cast<unsigned long long>(hz)));
  // Keeps a start from lying in the future, which would make the age negative.
  if (started > since_boot) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::now() -
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(since_boot - started);
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> process_started(pid_t pid) {
  return process_start(read_small(std::filesystem::path("/proc") / std::to_string(pid) / "stat"));
}

// Finds launches by an exact match of their command line, so `program` must be spelled as bind()
// wrote it. The result is sorted by start, the order in which count_launches() passes the presses
// on.
std::vector<LaunchedPress> running_launches(const std::filesystem::path& program,
                                            const std::string& name) {
  std::vector<LaunchedPress> out;
  if (program.empty()) return out;
  const std::string want = program.string();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string base = entry.path().filename().string();
    if (base.empty() || !std::all_of(base.begin(), base.end(),
                                     [](unsigned char c) { return std::isdigit(c); }))
      continue;
    const pid_t pid = static_cast<pid_t>(std::atol(base.c_str()));
    // The running Quill may itself have been started by a shortcut's command. Its own command line
    // would then match for as long as it runs.
    if (pid == self) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    // argv as GNOME started it: the program, --shortcut, the name.
    const std::string cmdline = read_small(entry.path() / "cmdline");
    std::vector<std::string_view> argv;
    // Splits at the zero bytes: "/opt/quill", "--shortcut" and "ctrl+space" give three words.
    // Reading stops at four, since only the first three are compared; the views point into
    // `cmdline` and live no longer than this round.
    for (std::size_t at = 0; at < cmdline.size() && argv.size() < 4;) {
      const auto end = cmdline.find('\0', at);
      argv.emplace_back(std::string_view(cmdline).substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (argv.size() < 3 || argv[0] != want || argv[1] != SHORTCUT_ARG || argv[2] != name) continue;
    // A process that ended since its command line was read has no stat to parse and is passed
    // over.
    if (auto started = process_start(read_small(entry.path() / "stat")))
      out.push_back({pid, *started});
  }
  std::sort(out.begin(), out.end(),
            [](const LaunchedPress& a, const LaunchedPress& b) { return a.started < b.started; });
  return out;
}

// ---- SessionShortcuts ----

SessionShortcuts::SessionShortcuts(Ways ways) : ways_(std::move(ways)) {
  // Without the portal portal_ stays null, which is why the other methods test it before use.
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
  // The threads that may still deliver go first.
  std::unique_ptr<DesktopBinder> portal;
  {
    // The portal is moved out under the lock but destroyed after it is released: its threads may
    // be inside a callback that waits for mutex_, and destroying it here could then wait for them
    // forever. Setting stopping_ under the same lock means the rhythm thread can't miss it between
    // its test and its wait.
    std::lock_guard lock(mutex_);
    portal = std::move(portal_);
    stopping_ = true;
  }
  rhythm_wake_.notify_all();
  if (rhythm_thread_.joinable()) rhythm_thread_.join();
  portal.reset();
  // Released while ways_.session still lives, because the signal handler holds a bare pointer to
  // the session.
  if (keyboard_) g_object_unref(keyboard_);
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
  // Called without the lock, since the grab reports through deliver(), which takes it. The handler
  // given here carries the shortcut's name, so any spelling of the keys ends at the same gate
  // entry.
  auto grabbed = ways_.x11->register_shortcut(accelerator,
                                              [this, name](std::string_view, ShortcutState state) {
                                                deliver(name, state, ShortcutFrom::x11);
                                              });
  const bool wayland = ways_.session && ways_.session->facts().wayland();
  const bool escape = wayland && is_escape(*keys);
  if (!grabbed) {
    // Under Wayland the grab only ever served X11 windows; the desktop's way serves the rest.
    bool desktop_way = wayland && desktop_wide(*keys);
    // Escape is a bare key and fails desktop_wide(), so it has a rule of its own: when the grab
    // fails it is accepted only if the portal has already answered that it is there.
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
    entries_[accelerator] = Entry{*keys, std::move(handler), {}};
    if (escape && portal_) portal_->claim_escape(true);
  }
  // Outside the lock, because rebind() takes it. Bare keys never go into the desktop's set, so
  // they need no new bind.
  if (wayland && desktop_wide(*keys)) rebind();
  return {};
}

// Removes the entry first, so an event still on its way finds no shortcut in deliver() and is
// dropped. The grab's own result is ignored: under Wayland a shortcut may be registered although
// its grab failed.
std::expected<void, std::string> SessionShortcuts::unregister(std::string_view accelerator) {
  Accelerator keys;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(accelerator);
    if (it == entries_.end())
      return std::unexpected(std::string(accelerator) + " is not registered");
    keys = it->second.keys;
    // Unregistering during a hold means its release is never taken. A key left down in the gate
    // would swallow the first press after the shortcut is registered again.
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
  // The accelerators are copied because unregister() takes the lock itself and erases from the
  // map.
  std::vector<std::string> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [a, e] : entries_) all.push_back(a);
  }
  for (const auto& a : all) (void)unregister(a);
}

RepeatRhythm SessionShortcuts::rhythm_now() const {
  return ways_.rhythm ? ways_.rhythm() : RepeatRhythm::from_gnome_settings();
}

std::vector<LaunchedPress> SessionShortcuts::launches_of(const std::string& name) const {
  if (ways_.launches) return ways_.launches(name);
  return running_launches(ways_.program, name);
}

// Turns launches not seen before into presses at the time each process started. Each one also
// leaves a mark in `unarrived`, stamped with the time it was noticed, which command_press() takes
// off when the launch hands its press over. `running` must be in order of start, so the reading
// hears the presses in order.
std::vector<PressReading::Told> SessionShortcuts::count_launches(
    CommandKey& key, const std::vector<LaunchedPress>& running,
    std::chrono::steady_clock::time_point now) {
  std::vector<PressReading::Told> told;
  // A launch that never handed its press over (it failed) stops waiting for it in time.
  while (!key.unarrived.empty() && now - key.unarrived.front() > std::chrono::seconds(10))
    key.unarrived.pop_front();
  std::set<pid_t> alive;
  for (const auto& launch : running) {
    alive.insert(launch.pid);
    if (key.counted.contains(launch.pid)) continue;
    key.unarrived.push_back(now);
    for (auto t : key.reading.press(launch.started)) told.push_back(t);
  }
  // Those gone are forgotten, so a number used again is a launch of its own.
  key.counted = std::move(alive);
  return told;
}

void SessionShortcuts::note_hand_over(const std::vector<std::string>& args, pid_t peer) {
  if (args.size() < 3 || args[1] != SHORTCUT_ARG || peer <= 0) return;
  // Read from /proc while the launch still waits for its answer; once the process is gone its
  // start can't be found. The file is read before the lock is taken.
  auto started = process_started(peer);
  if (!started) return;
  std::lock_guard lock(mutex_);
  auto& waiting = handing_over_[args[2]];
  // Hand-overs whose press never came to command_press (a launch Quill refused) don't pile up.
  while (waiting.size() >= 64) waiting.pop_front();
  waiting.push_back({peer, *started});
}

bool SessionShortcuts::command_press(std::string_view name_view,
                                     std::optional<std::chrono::steady_clock::time_point> at) {
  const std::string name(name_view);
  std::optional<LaunchedPress> handing_over;
  {
    std::lock_guard lock(mutex_);
    // Taken off before the name is checked, so even a press for an unknown shortcut uses up its
    // own hand-over and the next press isn't paired with a stale one.
    if (auto it = handing_over_.find(name); it != handing_over_.end() && !it->second.empty()) {
      handing_over = it->second.front();
      it->second.pop_front();
    }
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
      return shortcut_name(e.second.keys) == name;
    });
    if (!known) return false;
  }
  // The launch that brought this press, and any others on their way, by when each started: a
  // launch takes a while to start, longer when GNOME starts one at every key repeat.
  auto running = launches_of(name);
  // The launch handing this press over has ended by now, as a rule: when it came it was seen.
  if (handing_over && std::none_of(running.begin(), running.end(), [&](const LaunchedPress& l) {
        return l.pid == handing_over->pid;
      })) {
    running.push_back(*handing_over);
    std::sort(running.begin(), running.end(),
              [](const LaunchedPress& a, const LaunchedPress& b) { return a.started < b.started; });
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<PressReading::Told> told;
  bool repeat = true;
  {
    std::lock_guard lock(mutex_);
    auto it = command_keys_.find(name);
    if (it == command_keys_.end())
      it = command_keys_.emplace(name, CommandKey([this] { return rhythm_now(); })).first;
    CommandKey& key = it->second;
    told = count_launches(key, running, now);
    // Suppose launches A and B are both running when A hands over. Both are counted as presses and
    // `unarrived` holds two marks; A takes one now and B takes the other when it arrives, so two
    // launches make two presses and not four.
    if (!key.unarrived.empty()) {
      // This hand-over is one of the launches counted already.
      key.unarrived.pop_front();
    } else {
      // Reached when the launch was neither found running nor noted by note_hand_over(): the time
      // it passed along is used, or failing that the present.
      for (auto t : key.reading.press(at.value_or(now))) told.push_back(t);
    }
    repeat = key.reading.rhythm().repeat;
    // The thread starts with the first command press, so sessions without GNOME's commands have
    // none. If it can't be started, the next press tries again. The test of stopping_ keeps a late
    // press from starting one after the destructor has begun.
    if (!rhythm_thread_.joinable() && !stopping_) {
      auto thread = util::spawn_thread("quill-key-rhythm", 0, [this] { rhythm_loop(); });
      if (thread) rhythm_thread_ = std::move(*thread);
    }
  }
  // The thread may be waiting without a time limit or for a later moment than this press now calls
  // for; waking it makes it work out the next look afresh.
  rhythm_wake_.notify_all();
  if (ways_.session) ways_.session->set_key_repeat(repeat);
  // After the lock is released, because tell() ends in deliver(), which takes it again.
  for (auto t : told) tell(name, t);
  return true;
}

// Sleeps until the earliest time at which some key's hold may have ended, then looks at the keys
// due. After each wait it starts over from the top, so a stray wake-up, a new press or the stop
// request are handled by the same path.
void SessionShortcuts::rhythm_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [name, key] : command_keys_)
      if (auto t = key.reading.next_look(); t && (!next || *t < *next)) next = t;
    if (!next) {
      rhythm_wake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *next) {
      rhythm_wake_.wait_until(lock, *next);
      continue;
    }
    std::vector<std::string> due;
    for (const auto& [name, key] : command_keys_)
      if (auto t = key.reading.next_look(); t && *t <= *next) due.push_back(name);
    // Reading /proc takes time, and presses and registrations shouldn't wait for it. The map may
    // change meanwhile, so each key is looked up again below.
    lock.unlock();
    // Before a hold is read as ended: the launches still on their way carry its repeats.
    std::map<std::string, std::vector<LaunchedPress>> running;
    for (const auto& name : due) running[name] = launches_of(name);
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, PressReading::Told>> told;
    for (const auto& name : due) {
      auto it = command_keys_.find(name);
      if (it == command_keys_.end()) continue;
      // The order matters: repeats carried by launches still starting are counted first, and only
      // then does look() judge whether the hold is over. The other way round, a slow launch would
      // end a key that is still held.
      for (auto t : count_launches(it->second, running[name], now)) told.emplace_back(name, t);
      if (auto t = it->second.reading.look(now)) told.emplace_back(name, *t);
    }
    lock.unlock();
    for (const auto& [name, t] : told) tell(name, t);
    lock.lock();
  }
}

// A tap's end passes the gate as a release, so the key doesn't stay down there, and only the news
// tells a follower that it was a tap.
void SessionShortcuts::tell(const std::string& name, PressReading::Told told) {
  switch (told) {
    case PressReading::Told::pressed:
      return deliver(name, ShortcutState::pressed, ShortcutFrom::command);
    case PressReading::Told::released:
      return deliver(name, ShortcutState::released, ShortcutFrom::command);
    case PressReading::Told::tap_ended:
      return deliver(name, ShortcutState::released, ShortcutFrom::command, HoldNews::tap);
    case PressReading::Told::press_only:
      return deliver(name, ShortcutState::tapped, ShortcutFrom::command);
  }
}

// Does nothing for an accelerator that isn't registered. The follower is kept in the entry, so it
// goes with unregister() and must be set again after a new registration.
void SessionShortcuts::follow_hold(std::string_view accelerator, HoldNewsHandler news) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(accelerator); it != entries_.end()) it->second.news = std::move(news);
}

void SessionShortcuts::deliver(const std::string& name, ShortcutState state, ShortcutFrom from,
                               std::optional<HoldNews> news) {
  ShortcutHandler handler;
  HoldNewsHandler follower;
  std::string accelerator;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& e) { return shortcut_name(e.second.keys) == name; });
    // The desktop can still report a shortcut that was just unregistered; such an event ends here.
    if (it == entries_.end()) return;
    // From the grab, `tapped` means a lost key and must not reach take(), which would treat it as
    // a repeat of the hold and drop it. From a command the same state is a real press and goes
    // through the gate.
    if (from == ShortcutFrom::x11 && state == KEY_OUT_OF_SIGHT) {
      // The grab lost sight of a key it holds: the hold goes on until the user ends it.
      if (!gate_.lose_sight(name)) return;
      news = HoldNews::unheard;
      desktop_keys_log()->info(
          "shortcuts: {} went out of hearing while held (the keyboard went to a window Quill "
          "can't hear); the hold goes on until the shortcut is pressed again",
          it->first);
    } else {
      auto let = gate_.take(name, state, from, std::chrono::steady_clock::now());
      if (!let) return;
      state = *let;
    }
    // Copied so they can be called without the lock. A handler may then register or unregister
    // shortcuts, its own included, without blocking on mutex_ or destroying the function being
    // run.
    handler = it->second.handler;
    follower = it->second.news;
    accelerator = it->first;
  }
  util::catch_and_log("shortcuts: a shortcut handler failed", [&] {
    if (!news) return handler(accelerator, state);
    if (follower) return follower(*news);
    // Without a follower a tap ends as a release, and a hold out of hearing goes on unsaid.
    if (*news == HoldNews::tap) handler(accelerator, ShortcutState::released);
  });
}

// Sends the full set each time, as bind() drops what is missing from it. Until the portal has
// answered it gets nothing; portal_ready() calls here again to send what was registered before.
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
  // GNOME's custom shortcuts are offered only in place of the portal, so their schema isn't even
  // looked for when the portal is there.
  if (ways_.session && !available)
    ways_.session->set_gnome_custom_possible(ways_.session->facts().desktop_is("GNOME") &&
                                             GnomeCustomShortcuts::available());
  settle_way();
  if (available) rebind();
}

std::expected<void, std::string> SessionShortcuts::use_gnome_shortcuts(bool on) {
  if (!on) {
    {
      // The binder goes before its entries are removed, so a later rebind() finds none and doesn't
      // write them back.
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
    // An existing binder is kept, because it remembers which entries this run wrote. A new one
    // would take them for an earlier run's and leave dropped shortcuts in GNOME.
    if (!gnome_) gnome_ = std::make_unique<GnomeCustomShortcuts>(ways_.program);
  }
  follow_key_repeat();
  rebind();
  settle_way();
  return {};
}

void SessionShortcuts::follow_key_repeat() {
  if (!ways_.session) return;
  // GNOME's commands tell a hold only by the key's repeat: whether the keyboard repeats is what
  // the sheet says of holding, and the user may change it while Quill runs.
  ways_.session->set_key_repeat(rhythm_now().repeat);
  // A rhythm supplied from outside replaces GNOME's settings, so there is nothing to follow. A
  // keyboard_ already set means the signal is connected; turning the shortcuts on again must not
  // connect it twice.
  if (ways_.rhythm || keyboard_) return;
  constexpr const char* KEYBOARD = "org.gnome.desktop.peripherals.keyboard";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // Both the schema and its "repeat" key are checked, since GSettings ends the process when asked
  // for either one that doesn't exist.
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, KEYBOARD, TRUE) : nullptr;
  if (!schema) return;
  const bool has_repeat = g_settings_schema_has_key(schema, "repeat");
  g_settings_schema_unref(schema);
  if (!has_repeat) return;
  keyboard_ = g_settings_new(KEYBOARD);
  g_signal_connect(keyboard_, "changed::repeat",
                   G_CALLBACK(+[](GSettings* settings, const gchar*, gpointer data) {
                     static_cast<DesktopSession*>(data)->set_key_repeat(
                         g_settings_get_boolean(settings, "repeat"));
                   }),
                   ways_.session.get());
}

bool SessionShortcuts::gnome_shortcuts_on() const {
  std::lock_guard lock(mutex_);
  return gnome_ != nullptr;
}

// Records one way for the session, the portal before GNOME's shortcuts before grabs that only X11
// applications feed. A portal that hasn't answered yet counts as absent, so this is called again
// when it does and whenever GNOME's shortcuts are switched.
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
  // Must come before the next line, which moves `session` away. Without a session the portal isn't
  // used, and the X11 grabs work alone.
  ways.use_portal = session && session->facts().wayland();
  ways.session = std::move(session);
  ways.program = std::move(program);
  return std::make_shared<SessionShortcuts>(std::move(ways));
}

}  // namespace quill::shell
