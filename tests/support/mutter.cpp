#include "support/mutter.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/spawn.h"
#include "support/test_paths.h"

namespace quill::test {

namespace {

// <TMPDIR>/<name>, for mkdtemp; empty when there is no temporary folder.
std::string temp_folder_template(const char* name) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  return ec ? std::string() : (base / name).string();
}

constexpr const char* MUTTER_RD = "org.gnome.Mutter.RemoteDesktop";

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace {

constexpr const char* X11_FOLDER = "/tmp/.X11-unix";
// What a GNOME login has in gnome-session's portals.conf: GNOME's back end first.
constexpr const char* GNOME_PORTALS_CONF =
    "[preferred]\ndefault=gnome;gtk;\norg.freedesktop.impl.portal.Secret=gnome-keyring;\n";

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::filesystem::path data_home() {
  return env_or("XDG_DATA_HOME", env_or("HOME", "") + "/.local/share");
}
std::filesystem::path config_home() {
  return env_or("XDG_CONFIG_HOME", env_or("HOME", "") + "/.config");
}

// Xwayland puts its sockets in /tmp/.X11-unix whatever TMPDIR says, and refuses the folder unless
// everyone may write there (mutter makes it with the umask's mode when it is missing). Each
// session holds a shared lock on the folder while it runs, so the one that ends last, alone in
// taking it whole, may remove the folder it or another session made (end_leftovers); a folder
// removed before the lock was taken is made again. Gives whether this session made it, and the
// locked folder in `fd`.
std::expected<bool, std::string> ready_x11_folder(int& fd) {
  bool made = false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    struct stat st {};
    if (::stat(X11_FOLDER, &st) != 0) {
      if (::mkdir(X11_FOLDER, 01777) == 0) made = true;
      ::chmod(X11_FOLDER, 01777);
    } else if ((st.st_mode & 01777) != 01777) {
      if (st.st_uid != ::getuid())
        return std::unexpected(std::string(X11_FOLDER) + " is not writable for everyone, nor ours");
      ::chmod(X11_FOLDER, 01777);
    }
    fd = ::open(X11_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    ::flock(fd, LOCK_SH);
    struct stat locked {
    }, now{};
    ::fstat(fd, &locked);
    if (::stat(X11_FOLDER, &now) == 0 && now.st_ino == locked.st_ino && now.st_dev == locked.st_dev)
      return made;
    ::close(fd);
    fd = -1;
  }
  return std::unexpected(std::string("can't hold ") + X11_FOLDER);
}

// A process that still runs: not one that ended and waits to be reaped (a server whose parent was
// ended before it, in a PID namespace whose first process reaps nothing).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The display's socket and lock file when the server that made them is gone (a compositor ended
// by a signal leaves them): so they don't stay in /tmp, nor make the next server skip the
// number. A lock naming a live process is another server's, taken since, and stays.
void remove_stale_display(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return;
  const std::string number = display.substr(1, display.find('.') - 1);
  const std::string lock = "/tmp/.X" + number + "-lock";
  std::ifstream in(lock);
  long pid = 0;
  if (!(in >> pid)) return;
  if (pid > 0 && alive(static_cast<pid_t>(pid))) return;
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0 || st.st_uid != ::getuid()) return;
  ::unlink((std::string(X11_FOLDER) + "/X" + number).c_str());
  ::unlink(lock.c_str());
}

// Ends a process group started for the session: its leader, then the rest. The session's
// processes that lose their parent come to this process (it reaps for them, see start()), so
// they are reaped here as they end, not left waiting for a reaper that may never come.
void end_group(pid_t& leader) {
  if (leader <= 0) return;
  ::kill(-leader, SIGTERM);
  int status = 0;
  ::waitpid(leader, &status, 0);
  for (int waited = 0; waited < 5000 && ::kill(-leader, 0) == 0; waited += 10) {
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    ::usleep(10 * 1000);
  }
  if (::kill(-leader, 0) == 0) ::kill(-leader, SIGKILL);
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
  leader = -1;
}

// A line of `log` after `marker`, up to any of `ends`.
std::string after(const std::string& log, const std::string& marker, const char* ends) {
  const auto at = log.find(marker);
  if (at == std::string::npos) return {};
  const auto from = at + marker.size();
  return log.substr(from, log.find_first_of(ends, from) - from);
}

}  // namespace

std::optional<std::string> gnome_shell_missing() {
  if (!run_capture("gnome-shell --version 2>/dev/null")) return "gnome-shell is not installed";
  for (const char* program :
       {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"})
    if (::access(program, X_OK) != 0)
      return std::string(program) + " is not installed (the desktop's portal and GNOME's back end)";
  return std::nullopt;
}

std::optional<std::string> shortcut_portal_missing() {
  if (auto missing = gnome_shell_missing()) return missing;
  auto version = run_capture("gnome-shell --version 2>/dev/null");
  // "GNOME Shell 48.7"
  const std::string words = trimmed(version.value_or(""));
  const auto space = words.find_last_of(' ');
  const int major = space == std::string::npos ? 0 : std::atoi(words.c_str() + space + 1);
  if (major < 48)
    return "gnome-shell " + (space == std::string::npos ? words : words.substr(space + 1)) +
           " has no shortcut portal (GNOME's comes with 48)";
  const char* dialog = "/usr/libexec/gnome-control-center-global-shortcuts-provider";
  if (::access(dialog, X_OK) != 0)
    return std::string(dialog) + " is not installed (the shortcut portal's dialog)";
  return std::nullopt;
}

std::expected<std::unique_ptr<WaylandDesktop>, std::string> WaylandDesktop::start(
    WaylandOptions options) {
  if (options.gnome_shell)
    if (auto missing = gnome_shell_missing()) return std::unexpected(*missing);
  std::unique_ptr<WaylandDesktop> d(new WaylandDesktop);
  d->gnome_shell_ = options.gnome_shell;
  // The session's processes that lose their parent (Xwayland when the compositor ends first, the
  // services D-Bus started) come to this process, which reaps them: left to a PID namespace's
  // first process (a root entered for the tests) they could stay unreaped, their display's lock
  // with them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // In TMPDIR, which a test program has of its own, so a desktop killed with it leaves nothing in
  // the shared /tmp.
  std::string folder = temp_folder_template("quill-wayland-XXXXXX");
  if (folder.empty() || !::mkdtemp(folder.data())) return std::unexpected("no runtime folder");
  ::chmod(folder.c_str(), 0700);
  d->runtime_ = folder;
  d->log_file_ = d->runtime_ + "/compositor.log";
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  auto x11_folder = ready_x11_folder(d->x11_folder_);
  if (!x11_folder) return std::unexpected(x11_folder.error());
  d->made_x11_folder_ = *x11_folder;
  ::unsetenv("GDK_BACKEND");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XAUTHORITY");
  auto started = options.gnome_shell ? d->start_gnome_shell(options) : d->start_mutter(options);
  if (!started) return std::unexpected(started.error());
  ::setenv("WAYLAND_DISPLAY", d->wayland_.c_str(), 1);
  ::setenv("DISPLAY", d->x_.c_str(), 1);
  auto x = poll_command(
      "xprop -root _NET_SUPPORTING_WM_CHECK",
      [](const std::string& out) { return out.find("window id") != std::string::npos; }, 30000);
  if (!x) return std::unexpected("Xwayland did not answer: " + x.error());
  if (options.accessibility) {
    if (options.gnome_shell) {
      // The shell started the accessibility bus (D-Bus did, for it): its address is all that's
      // needed.
      ::unsetenv("NO_AT_BRIDGE");
      auto address = poll_command(
          "dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
          "org.a11y.Bus.GetAddress",
          [](const std::string& out) { return out.find("unix:") != std::string::npos; }, 20000);
      if (!address) return std::unexpected("no accessibility bus: " + address.error());
      ::setenv("AT_SPI_BUS_ADDRESS", trimmed(*address).c_str(), 1);
    } else {
      auto bus = start_accessibility_bus(d->a11y_);
      if (!bus) return std::unexpected(bus.error());
    }
  } else {
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  return d;
}

namespace {

// The session's own settings, on its bus, before the compositor reads them.
std::expected<void, std::string> set_session_settings(const WaylandOptions& options) {
  std::vector<std::string> sets;
  if (options.gnome_shell) sets.push_back("org.gnome.desktop.interface enable-hot-corners false");
  if (!options.key_repeat) sets.push_back("org.gnome.desktop.peripherals.keyboard repeat false");
  for (const auto& set : sets)
    if (auto r = run_capture("gsettings set " + set + " 2>&1"); !r)
      return std::unexpected("gsettings: " + r.error());
  return {};
}

}  // namespace

std::expected<void, std::string> WaylandDesktop::start_mutter(const WaylandOptions& options) {
  if (auto bus = start_session_bus(dbus_); !bus) return std::unexpected(bus.error());
  if (auto set = set_session_settings(options); !set) return set;
  // mutter runs the command once its displays are up, with them in its environment: the command
  // writes them down and stays (mutter ends when it ends).
  const std::string env_file = runtime_ + "/displays";
  const int log_fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  mutter_ =
      spawn({"mutter", "--headless", "--wayland", "--virtual-monitor",
             std::to_string(options.width) + "x" + std::to_string(options.height), "--", "sh", "-c",
             "echo \"$WAYLAND_DISPLAY $DISPLAY $XAUTHORITY\" > '" + env_file + ".part' && mv '" +
                 env_file + ".part' '" + env_file + "' && exec sleep 100000"},
            -1, true, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  std::string line;
  for (int waited = 0; waited < 60000 && line.empty(); waited += 50) {
    line = trimmed(read_all(env_file));
    if (line.empty()) {
      int status = 0;
      if (::waitpid(mutter_, &status, WNOHANG) == mutter_) {
        mutter_ = -1;
        return std::unexpected("mutter ended: " + compositor_log());
      }
      ::usleep(50 * 1000);
    }
  }
  std::istringstream words(line);
  std::string xauthority;
  words >> wayland_ >> x_ >> xauthority;
  if (wayland_.empty() || x_.empty())
    return std::unexpected("mutter gave no Wayland display and Xwayland: " + compositor_log());
  if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
  // "Using public X11 display :0, (using :1 for managed services)"
  services_x_ = ":" + after(read_all(log_file_), "(using :", " \n");
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  return {};
}

std::expected<void, std::string> WaylandDesktop::start_gnome_shell(const WaylandOptions& options) {
  // Before the buses: the services they start for the session take their environment.
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("XDG_SESSION_DESKTOP", "gnome", 1);
  std::error_code ec;
  std::filesystem::create_directories(config_home() / "xdg-desktop-portal", ec);
  std::ofstream(config_home() / "xdg-desktop-portal" / "gnome-portals.conf") << GNOME_PORTALS_CONF;
  std::filesystem::create_directories(data_home() / "gnome-shell", ec);
  std::ofstream(data_home() / "gnome-shell" / "lock-warning-shown");
  std::string program = options.program;
  if (program.empty()) program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (auto entries = install_desktop_entries(program); !entries)
    return std::unexpected(entries.error());

  // The system bus first, in the session bus's environment too.
  if (auto bus = start_session_bus(system_dbus_); !bus)
    return std::unexpected("no system bus: " + bus.error());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", env_or("DBUS_SESSION_BUS_ADDRESS", "").c_str(), 1);
  if (auto bus = start_session_bus(dbus_); !bus) return std::unexpected(bus.error());
  if (auto set = set_session_settings(options); !set) return set;

  const int log_fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  mutter_ = spawn({"gnome-shell", "--headless", "--wayland", "--virtual-monitor",
                   std::to_string(options.width) + "x" + std::to_string(options.height)},
                  -1, true, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  std::string log;
  for (int waited = 0; waited < 60000; waited += 50) {
    log = read_all(log_file_);
    if (log.find("GNOME Shell started at") != std::string::npos) break;
    int status = 0;
    if (::waitpid(mutter_, &status, WNOHANG) == mutter_) {
      mutter_ = -1;
      return std::unexpected("gnome-shell ended: " + compositor_log());
    }
    ::usleep(50 * 1000);
  }
  // "Using public X11 display :0, (using :1 for managed services)",
  // "Using Wayland display name 'wayland-0'"
  x_ = after(log, "Using public X11 display ", ", \n");
  services_x_ = ":" + after(log, "(using :", " \n");
  wayland_ = after(log, "Using Wayland display name '", "'\n");
  if (wayland_.empty() || x_.empty())
    return std::unexpected("gnome-shell did not start: " + compositor_log());
  for (const auto& entry : std::filesystem::directory_iterator(runtime_, ec))
    if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth."))
      ::setenv("XAUTHORITY", entry.path().c_str(), 1);

  // The shell starts in the overview; OverviewActive is anyone's to set.
  auto overview = poll_command(
      "gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m "
      "org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>' >/dev/null && "
      "gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m "
      "org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive",
      [](const std::string& out) { return out.find("false") != std::string::npos; }, 30000);
  if (!overview) return std::unexpected("the overview stays open: " + overview.error());
  return {};
}

WaylandDesktop::~WaylandDesktop() {
  // GLib's shared connection to the bus (the settings' among its users) ends the process when the
  // bus goes, which is now: this process outlives its desktop.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  end_group(a11y_);
  end_group(mutter_);
  // With the services the bus started for the desktop's programs (settings, portals' stores):
  // left running, one could write into the home and runtime folder after they are removed.
  end_group(dbus_);
  end_group(system_dbus_);
  end_leftovers();
  std::error_code ec;
  if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ec);
}

void WaylandDesktop::end_leftovers() {
  if (runtime_.empty()) return;
  // Services of the session that left their group (D-Bus started them for the shell) are known
  // by the runtime folder in their environment.
  const std::string mark = "XDG_RUNTIME_DIR=" + runtime_;
  auto ours = [&] {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
      if (pid == ::getpid()) continue;
      const std::string env = read_all(entry.path() / "environ");
      for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = env.find('\0', at);
        if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, mark) == 0) {
          out.push_back(pid);
          break;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return out;
  };
  for (int sig : {SIGTERM, SIGKILL}) {
    auto left = ours();
    if (left.empty()) break;
    for (pid_t pid : left) ::kill(pid, sig);
    for (int waited = 0; waited < 3000 && !ours().empty(); waited += 50) {
      int status = 0;
      while (::waitpid(-1, &status, WNOHANG) > 0) {
      }
      ::usleep(50 * 1000);
    }
  }
  // The document portal mounts its files under the runtime folder.
  (void)run_capture("fusermount3 -u -z '" + runtime_ + "/doc' >/dev/null 2>&1 || true");
  remove_stale_display(x_);
  remove_stale_display(services_x_);
  // The folder when a session made it (this one, or another of this user's that ended before) and
  // no session holds it now; rmdir takes only an empty one, so other servers' sockets keep it.
  if (x11_folder_ >= 0) {
    ::flock(x11_folder_, LOCK_UN);
    struct stat st {};
    if (::flock(x11_folder_, LOCK_EX | LOCK_NB) == 0 &&
        (made_x11_folder_ ||
         (::getuid() != 0 && ::stat(X11_FOLDER, &st) == 0 && st.st_uid == ::getuid())))
      ::rmdir(X11_FOLDER);
    ::close(x11_folder_);
    x11_folder_ = -1;
  }
}

std::expected<void, std::string> install_desktop_entries(const std::string& program) {
  const std::string script = std::string(source_dir()) + "/scripts/install-desktop-entry";
  auto r = run_capture("bash '" + script + "' '" + program + "' 2>&1");
  if (!r) return std::unexpected("install-desktop-entry: " + r.error());
  return {};
}

std::string WaylandDesktop::compositor_log() const { return trimmed(read_all(log_file_)); }

std::expected<WaylandDesktop*, std::string> shared_wayland_desktop(WaylandOptions options) {
  static std::expected<std::unique_ptr<WaylandDesktop>, std::string> desktop =
      WaylandDesktop::start(options);
  if (!desktop) return std::unexpected(desktop.error());
  return desktop->get();
}

// ---- AT-SPI, asked afresh ----

namespace {

GVariant* a11y_call(GDBusConnection* bus, const std::string& name, const std::string& path,
                    const char* iface, const char* method, GVariant* args, const char* reply) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, args,
                                     G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
                                     nullptr, nullptr);
}

std::vector<std::pair<std::string, std::string>> a11y_children(GDBusConnection* bus,
                                                               const std::string& name,
                                                               const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  GVariant* r =
      a11y_call(bus, name, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
  if (!r) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(r, "(a(so))", &iter);
  const gchar* child_name = nullptr;
  const gchar* child_path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &child_name, &child_path))
    out.emplace_back(child_name, child_path);
  g_variant_iter_free(iter);
  g_variant_unref(r);
  return out;
}

std::string a11y_name(GDBusConnection* bus, const std::string& name, const std::string& path) {
  GVariant* r = a11y_call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)");
  if (!r) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out =
      g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

}  // namespace

std::optional<AccessibleWindow> accessible_window(const std::string& title,
                                                  const std::string& skip) {
  const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
  if (!address) return std::nullopt;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return std::nullopt;
  std::optional<AccessibleWindow> found;
  for (const auto& [app, app_path] :
       a11y_children(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
    for (const auto& [name, path] : a11y_children(bus, app, app_path)) {
      if (name + path == skip || a11y_name(bus, name, path) != title) continue;
      GVariant* r =
          a11y_call(bus, name, path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
      bool active = false;
      if (r) {
        GVariantIter* iter = nullptr;
        g_variant_get(r, "(au)", &iter);
        guint32 word = 0;
        // The first word's bit 1 is ATSPI_STATE_ACTIVE.
        if (g_variant_iter_next(iter, "u", &word)) active = (word >> 1) & 1;
        g_variant_iter_free(iter);
        g_variant_unref(r);
      }
      found = AccessibleWindow{name + path, active};
      break;
    }
    if (found) break;
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return found;
}

std::expected<std::unique_ptr<CompositorInput>, std::string> wayland_input(WaylandOptions options) {
  auto desktop = shared_wayland_desktop(options);
  if (!desktop) return std::unexpected(desktop.error());
  return CompositorInput::start();
}

// ---- CompositorInput ----

std::expected<std::unique_ptr<CompositorInput>, std::string> CompositorInput::start() {
  std::unique_ptr<CompositorInput> in(new CompositorInput);
  GError* error = nullptr;
  // A connection of its own: mutter ends a session when the connection that made it goes.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return std::unexpected("no session bus");
  in->bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!in->bus_) {
    std::string why = error ? error->message : "unknown";
    g_clear_error(&error);
    return std::unexpected("no session bus: " + why);
  }
  GVariant* r = nullptr;
  for (int waited = 0; waited < 20000 && !r; waited += 100) {
    r = g_dbus_connection_call_sync(in->bus_, MUTTER_RD, "/org/gnome/Mutter/RemoteDesktop",
                                    MUTTER_RD, "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
      g_clear_error(&error);
      ::usleep(100 * 1000);
    }
  }
  if (!r) return std::unexpected("mutter's remote desktop gave no session");
  const gchar* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  in->session_ = path;
  g_variant_unref(r);
  r = g_dbus_connection_call_sync(in->bus_, MUTTER_RD, in->session_.c_str(),
                                  "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r) {
    std::string why = error ? error->message : "unknown";
    g_clear_error(&error);
    return std::unexpected("mutter's remote desktop did not start: " + why);
  }
  g_variant_unref(r);
  return in;
}

CompositorInput::~CompositorInput() {
  if (!bus_) return;
  if (!session_.empty()) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, MUTTER_RD, session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  g_object_unref(bus_);
}

namespace {
bool session_call(GDBusConnection* bus, const std::string& session, const char* method,
                  GVariant* args) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, MUTTER_RD, session.c_str(),
                                            "org.gnome.Mutter.RemoteDesktop.Session", method, args,
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r) {
    std::fprintf(stderr, "mutter %s: %s\n", method, error ? error->message : "failed");
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(r);
  return true;
}
}  // namespace

bool CompositorInput::key(std::uint32_t keysym, bool down) {
  return session_call(bus_, session_, "NotifyKeyboardKeysym",
                      g_variant_new("(ub)", keysym, down ? TRUE : FALSE));
}

bool CompositorInput::chord(std::initializer_list<std::uint32_t> keysyms) {
  bool ok = true;
  for (auto k : keysyms) ok = key(k, true) && ok;
  for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it) ok = key(*it, false) && ok;
  return ok;
}

bool CompositorInput::tap(std::uint32_t keysym) { return key(keysym, true) && key(keysym, false); }

std::expected<std::string, std::string> CompositorInput::approve_shortcuts_dialog(
    const std::string& skip, std::chrono::milliseconds limit) {
  constexpr const char* TITLE = "Add Keyboard Shortcuts";
  constexpr std::uint32_t SHIFT_L = 0xffe1, TAB = 0xff09, RETURN = 0xff0d;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto dialog = accessible_window(TITLE, skip);
  for (; !dialog; dialog = accessible_window(TITLE, skip)) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(std::string("no \"") + TITLE + "\" dialog came up");
    ::usleep(100 * 1000);
  }
  const std::string id = dialog->id;
  // The first key it gets only gives it the keyboard; a Shift tap is harmless wherever it goes.
  while (!dialog || !dialog->active) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("the dialog did not take the keyboard");
    tap(SHIFT_L);
    ::usleep(200 * 1000);
    dialog = accessible_window(TITLE, skip);
    if (dialog && dialog->id != id) return std::unexpected("a second dialog came up");
  }
  // The focus is on the first row: Shift+Tab goes to Add, the last in the tab order.
  if (!chord({SHIFT_L, TAB}) || !tap(RETURN)) return std::unexpected("mutter took no keys");
  return id;
}

bool CompositorInput::pointer_move(double dx, double dy) {
  return session_call(bus_, session_, "NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

bool CompositorInput::button(int button, bool down) {
  return session_call(bus_, session_, "NotifyPointerButton",
                      g_variant_new("(ib)", button, down ? TRUE : FALSE));
}

// ---- TestPortal ----

std::expected<std::unique_ptr<TestPortal>, std::string> TestPortal::start() {
  std::unique_ptr<TestPortal> p(new TestPortal);
  std::error_code ec;
  if (auto entries =
          install_desktop_entries(std::filesystem::read_symlink("/proc/self/exe", ec).string());
      !entries)
    return std::unexpected(entries.error());
  std::string folder = temp_folder_template("quill-portals-XXXXXX");
  if (folder.empty() || !::mkdtemp(folder.data())) return std::unexpected("no portals folder");
  p->folder_ = folder;
  {
    std::ofstream out(p->folder_ + "/quilltest.portal");
    out << "[portal]\n"
           "DBusName=org.freedesktop.impl.portal.desktop.quilltest\n"
           "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;"
           "org.freedesktop.impl.portal.RemoteDesktop;\n"
           "UseIn=quilltest\n";
  }
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return std::unexpected("pipe failed");
  p->backend_ = ::fork();
  if (p->backend_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    exec_or_exit({portal_backend()});
  }
  ::close(in[0]);
  ::close(out[1]);
  p->to_backend_ = in[1];
  p->from_backend_ = out[0];
  auto ready = p->wait_for("ready", std::chrono::seconds(20));
  if (!ready) return std::unexpected("the portal back end did not start");

  p->portal_ = ::fork();
  if (p->portal_ == 0) {
    ::setpgid(0, 0);
    ::setenv("XDG_DESKTOP_PORTAL_DIR", p->folder_.c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "quilltest", 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    exec_or_exit({"/usr/libexec/xdg-desktop-portal", "--replace"});
  }
  auto up = poll_command(
      "dbus-send --session --print-reply=literal --dest=org.freedesktop.portal.Desktop "
      "/org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get "
      "string:org.freedesktop.portal.GlobalShortcuts string:version",
      [](const std::string& out) { return out.find("uint32") != std::string::npos; }, 30000);
  if (!up) return std::unexpected("xdg-desktop-portal offered no shortcut portal: " + up.error());
  return p;
}

TestPortal::~TestPortal() {
  stop_group(portal_);
  if (to_backend_ >= 0) ::close(to_backend_);
  stop(backend_);
  if (from_backend_ >= 0) ::close(from_backend_);
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

void TestPortal::send(const util::Json& command) {
  const std::string line = command.dump() + "\n";
  (void)!::write(to_backend_, line.data(), line.size());
}

std::optional<util::Json> TestPortal::wait_for(const std::string& key,
                                               std::chrono::milliseconds limit) {
  return wait_until([&](const util::Json& j) { return j.contains(key); }, limit);
}

std::optional<util::Json> TestPortal::next_line(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      auto j = util::Json::parse(pending_.substr(0, nl), nullptr, false);
      pending_.erase(0, nl + 1);
      if (!j.is_object()) continue;
      history_.push_back(j);
      return j;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{from_backend_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(from_backend_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quill::test
