#include "support/mutter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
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

std::expected<std::unique_ptr<WaylandDesktop>, std::string> WaylandDesktop::start(
    WaylandOptions options) {
  std::unique_ptr<WaylandDesktop> d(new WaylandDesktop);
  // In TMPDIR, which a test program has of its own, so a desktop killed with it leaves nothing in
  // the shared /tmp.
  std::string folder = temp_folder_template("quill-wayland-XXXXXX");
  if (folder.empty() || !::mkdtemp(folder.data())) return std::unexpected("no runtime folder");
  ::chmod(folder.c_str(), 0700);
  d->runtime_ = folder;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

  if (auto bus = start_session_bus(d->dbus_); !bus) return std::unexpected(bus.error());

  // mutter runs the command once its displays are up, with them in its environment: the command
  // writes them down and stays (mutter ends when it ends).
  const std::string env_file = d->runtime_ + "/displays";
  const std::string log_file = d->runtime_ + "/mutter.log";
  const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::unsetenv("GDK_BACKEND");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  d->mutter_ =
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
      if (::waitpid(d->mutter_, &status, WNOHANG) == d->mutter_) {
        d->mutter_ = -1;
        return std::unexpected("mutter ended: " + d->compositor_log());
      }
      ::usleep(50 * 1000);
    }
  }
  std::istringstream words(line);
  std::string xauthority;
  words >> d->wayland_ >> d->x_ >> xauthority;
  if (d->wayland_.empty() || d->x_.empty())
    return std::unexpected("mutter gave no Wayland display and Xwayland: " + d->compositor_log());
  ::setenv("WAYLAND_DISPLAY", d->wayland_.c_str(), 1);
  ::setenv("DISPLAY", d->x_.c_str(), 1);
  if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  auto x = poll_command(
      "xprop -root _NET_SUPPORTING_WM_CHECK",
      [](const std::string& out) { return out.find("window id") != std::string::npos; }, 30000);
  if (!x) return std::unexpected("Xwayland did not answer: " + x.error());
  if (options.accessibility) {
    auto bus = start_accessibility_bus(d->a11y_);
    if (!bus) return std::unexpected(bus.error());
  } else {
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  return d;
}

WaylandDesktop::~WaylandDesktop() {
  stop_group(a11y_);
  stop_group(mutter_);
  // With the services the bus started for the desktop's programs (settings, portals' stores):
  // left running, one could write into the home and runtime folder after they are removed.
  stop_group(dbus_);
  std::error_code ec;
  if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ec);
}

std::string WaylandDesktop::compositor_log() const {
  return trimmed(read_all(runtime_ + "/mutter.log"));
}

std::expected<WaylandDesktop*, std::string> shared_wayland_desktop(WaylandOptions options) {
  static std::expected<std::unique_ptr<WaylandDesktop>, std::string> desktop =
      WaylandDesktop::start(options);
  if (!desktop) return std::unexpected(desktop.error());
  return desktop->get();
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      auto j = util::Json::parse(pending_.substr(0, nl), nullptr, false);
      pending_.erase(0, nl + 1);
      if (j.is_object() && j.contains(key)) return j;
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
