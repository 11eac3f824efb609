#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "shell/activation.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "util/files.h"
#include "util/log.h"
#include "util/utf8.h"

namespace quill::shell {

namespace {
auto instance_log() { return util::logger("single-instance"); }

// Messages are one JSON line; anything longer than this is not one of ours.
constexpr std::size_t MAX_MESSAGE = 256 * 1024;
// How long a launch has to send its line.
constexpr std::chrono::milliseconds READ_LIMIT{5000};

std::optional<sockaddr_un> address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}
}  // namespace

std::vector<std::string> split_fields(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::optional<std::string> argument_refusal(std::string_view arg) {
  if (!util::valid_utf8(arg)) return "is not UTF-8 text";
  if (arg.find('\0') != std::string_view::npos) return "holds a NUL character";
  if (arg.size() > MAX_LAUNCH_ARGUMENT)
    return fmt::format("is {} bytes long, more than a link can be", arg.size());
  return std::nullopt;
}

std::vector<std::string> launch_arguments(std::vector<std::string> args) {
  std::vector<std::string> kept;
  kept.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto why = argument_refusal(args[i]);
    if (!why) {
      kept.push_back(std::move(args[i]));
      continue;
    }
    // What the argument holds stays out of the log: it may be a link with a sign-in code.
    instance_log()->warn("single-instance: argument {} {}; it is left out", i, *why);
    // The program path keeps its place: what follows it is read by position ("--quit").
    if (i == 0) kept.push_back("quill");
  }
  return kept;
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return split_fields(all, '\0');
}

SingleInstance::SingleInstance(SecondLaunchHandler handler, std::vector<std::string> args,
                               std::function<void()> on_handed_over,
                               std::function<void()> on_other_running)
    : handler_(std::move(handler)),
      args_(std::move(args)),
      on_handed_over_(std::move(on_handed_over)),
      on_other_running_(std::move(on_other_running)) {
  // Before GTK starts and takes DESKTOP_STARTUP_ID out of the environment.
  (void)launch_token();
}

SingleInstance::~SingleInstance() {
  stop_listening();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void SingleInstance::stop_listening() {
  std::lock_guard lock(stop_mutex_);
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  remove_socket();
  // Launches still waiting in the backlog see their connection closed without an answer, and
  // try again.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void SingleInstance::set_patience(std::chrono::milliseconds patience, util::Clock& clock) {
  patience_ = patience;
  clock_ = &clock;
}

std::filesystem::path SingleInstance::socket_path(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/')
    return std::filesystem::path(runtime) / (std::string(identifier) + ".sock");
  // Without a runtime folder, a folder of our own under the home folder: a shared place such as
  // /tmp could hold a folder someone else made to catch our arguments.
  const char* home = std::getenv("HOME");
  std::filesystem::path folder = std::filesystem::path(home && *home ? home : "/nonexistent") /
                                 ".cache" / std::string(identifier);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  return folder / "instance.sock";
}

SingleInstance::Reach SingleInstance::reach(const std::filesystem::path& socket,
                                            const std::vector<std::string>& args,
                                            const std::string& cwd) {
  auto addr = address(socket);
  if (!addr) return Reach::nobody;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reach::nobody;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    ::close(fd);
    return Reach::nobody;
  }
  // The arguments may carry a sign-in code: they go only to a listener of this same user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(fd);
    return Reach::unanswered;
  }
  // The desktop's token for this launch goes with it: the running Quill brings its window
  // forward with it (activation.h).
  Json message{{"args", args}, {"cwd", cwd}};
  if (const std::string token = launch_token(); !token.empty()) message["token"] = token;
  // Arguments come through launch_arguments; anything else that isn't UTF-8 goes as U+FFFD
  // rather than ending the launch.
  const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return Reach::closed;
  }
  // Wait for the running instance to confirm, so a dying one is not mistaken for alive.
  char ack = 0;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) {
    ::close(fd);
    return Reach::unanswered;
  }
  const ssize_t n = ::recv(fd, &ack, 1, 0);
  ::close(fd);
  if (n == 1) return ack == '1' ? Reach::taken : Reach::unanswered;
  return Reach::closed;
}

std::expected<SingleInstance::Arrival, std::string> SingleInstance::arrive(
    const std::filesystem::path& socket, const std::filesystem::path& data_folder,
    const std::vector<std::string>& args, const std::string& cwd,
    std::chrono::milliseconds patience, util::Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  const auto deadline = clock.deadline_after(patience);
  bool waited = false;
  for (;;) {
    Arrival arrival;
    arrival.reached = reach(socket, args, cwd);
    if (arrival.reached == Reach::taken) return arrival;
    // Nobody took this launch. Whoever holds the data folder's lock is the running program, even
    // when its socket is in another runtime folder or it is too busy (or stopped) to answer.
    auto lock = util::FileLock::take(data_folder / DATA_LOCK_FILE);
    if (lock) {
      arrival.lock = std::make_shared<util::FileLock>(std::move(*lock));
      return arrival;
    }
    if (!lock.error().held_elsewhere)
      return std::unexpected("could not lock the data folder: " + lock.error().text);
    // A holder that is starting listens soon; one that is quitting lets the lock go soon. One
    // that took the connection without answering is alive but busy or stopped: it reads this
    // launch when it runs again, so the launch is not sent twice.
    if (arrival.reached == Reach::unanswered || clock.now() >= deadline) return arrival;
    if (!waited) {
      waited = true;
      instance_log()->info(
          "single-instance: the data folder is locked but nobody took this launch; trying again "
          "for up to {} ms",
          patience.count());
    }
    clock.sleep_for(HAND_OVER_STEP);
  }
}

std::expected<void, std::string> SingleInstance::init(App& app, const Json&) {
  const std::string identifier =
      app.context().identifier.empty() ? "quill" : app.context().identifier;
  path_ = socket_path(identifier);
  char buf[4096];
  const std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "";
  auto folder = app_data_folder(identifier);
  if (!folder) return std::unexpected("no app data folder to lock");
  auto arrived = arrive(path_, *folder, args_, cwd, patience_, *clock_);
  if (!arrived) return std::unexpected(arrived.error());
  const Reach reached = arrived->reached;
  if (reached == Reach::taken) {
    instance_log()->info("single-instance: handed this launch to the running instance");
    if (on_handed_over_) on_handed_over_();
    return std::unexpected("another instance is running");
  }
  if (!arrived->lock) {
    instance_log()->warn(
        "single-instance: {} (its data folder is locked, and it {}); this launch ends",
        ANOTHER_RUNNING, reached == Reach::unanswered ? "did not answer" : "is not listening here");
    if (on_other_running_) on_other_running_();
    return std::unexpected(std::string(ANOTHER_RUNNING));
  }
  data_lock_ = std::move(arrived->lock);
  if (reached == Reach::unanswered) {
    // A live listener of another data folder holds the socket: it stays, and later launches keep
    // reaching that one.
    instance_log()->warn(
        "single-instance: {} is held by a program that did not answer; not listening",
        path_.string());
    return {};
  }
  auto addr = address(path_);
  if (!addr) return std::unexpected("the socket path is too long: " + path_.string());
  // Nothing accepted a connection there: whatever is at the path is left over from a run that
  // ended.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    std::string err = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return std::unexpected("could not listen on " + path_.string() + ": " + err);
  }
  ::chmod(path_.c_str(), 0600);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  auto thread = util::spawn_thread("quill-instance", 0, [this, &app] { serve(app); });
  if (!thread) return std::unexpected(thread.error());
  thread_ = std::move(*thread);
  return {};
}

void SingleInstance::remove_socket() {
  if (listen_fd_ < 0 || socket_ino_ == 0) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || st.st_dev != socket_dev_ || st.st_ino != socket_ino_)
    return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  socket_ino_ = 0;
}

std::string SingleInstance::read_line(int fd) {
  std::string line;
  char buf[4096];
  // One budget for the whole line: a peer sending a byte now and then can't hold the listener.
  const auto deadline = std::chrono::steady_clock::now() + READ_LIMIT;
  while (line.find('\n') == std::string::npos && line.size() < MAX_MESSAGE) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 1 || p[1].revents) break;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, MAX_MESSAGE - line.size()), 0);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

std::optional<SingleInstance::Launch> SingleInstance::read_launch(std::string_view line) {
  const auto end = line.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto message = util::parse_or(line.substr(0, end), Json());
  if (!message.is_object()) return std::nullopt;
  auto args = message.find("args");
  if (args == message.end() || !args->is_array()) return std::nullopt;
  Launch launch;
  std::vector<std::string> given;
  for (const auto& a : *args)
    if (a.is_string()) given.push_back(a.get<std::string>());
  // The peer is this user's, yet any program of theirs can connect: what it sends is read as
  // the outside text it is.
  launch.args = launch_arguments(std::move(given));
  if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string() &&
                                      !argument_refusal(cwd->get_ref<const std::string&>()))
    launch.cwd = cwd->get<std::string>();
  return launch;
}

namespace {
// The desktop's token a launch's line carries; empty when it carries none that can be one.
std::string launch_line_token(std::string_view line) {
  auto message = util::parse_or(line.substr(0, line.find('\n')), Json());
  if (!message.is_object()) return {};
  auto token = message.find("token");
  if (token == message.end() || !token->is_string()) return {};
  const auto& text = token->get_ref<const std::string&>();
  return token_refusal(text) ? std::string() : text;
}
}  // namespace

void SingleInstance::serve(App& app) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user's own launches are listened to.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      instance_log()->warn("single-instance: refused a connection from another user");
      ::close(fd);
      continue;
    }
    const std::string line = read_line(fd);
    pollfd stop{wake_[0], POLLIN, 0};
    if (::poll(&stop, 1, 0) == 1) {
      // Stopping: the launch gets no answer, tries again and finds the next program.
      ::close(fd);
      return;
    }
    std::optional<Launch> launch;
    try {
      launch = read_launch(line);
    } catch (const std::exception& e) {
      // One launch's message never ends the listening.
      instance_log()->warn("single-instance: a launch's message was not read: {}", e.what());
    }
    // A shortcut's press is timed by its launch's start, read while the launch still waits.
    if (launch)
      if (auto keys = std::dynamic_pointer_cast<SessionShortcuts>(app.component<GlobalShortcuts>()))
        keys->note_hand_over(launch->args, cred.pid);
    const char ack = launch ? '1' : '0';
    (void)!::send(fd, &ack, 1, MSG_NOSIGNAL);
    ::close(fd);
    if (!launch) {
      instance_log()->warn("single-instance: refused a message that is not a launch's");
      continue;
    }
    // Whatever the launch asks for, it is the user's doing of this moment: a window it brings
    // forward (the main window, or one a shortcut's press opens) may take the focus.
    activations(app)->offer(launch_line_token(line), std::chrono::steady_clock::now());
    app.run_on_main_thread([this, &app, launch = std::move(*launch)]() mutable {
      if (handler_) handler_(app, std::move(launch.args), std::move(launch.cwd));
    });
  }
}

}  // namespace quill::shell
