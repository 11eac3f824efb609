/*
 * Runs a throwaway PulseAudio daemon for tests as a child process and drives it through
 * command-line tools. start() makes a temporary folder, and launch() forks the daemon into it,
 * polls until a client can connect, then sets up the microphone and the defaults. The folder fixes
 * the socket path, so the address stays the same across restarts, while pid_ holds the current
 * daemon or -1. Players from play() are separate children that the caller ends through
 * wait_player(). The helpers at the top share one pattern: poll for the child's end up to a
 * deadline, then kill.
 */
#include "support/pulse_server.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/audio_fixtures.h"
#include "support/xvfb.h"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

// Polls without blocking, and tests the deadline after waitpid, so even a zero timeout checks
// once. ECHILD counts as done because the child was already collected elsewhere. The exit status
// is dropped.
bool reaped(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void stop_child(pid_t pid, std::chrono::milliseconds grace) {
  // kill() treats 0 as the caller's own process group and -1 as every process it may signal, so
  // the "no daemon" value of pid_ must not get past here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (reaped(pid, grace)) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Runs a program with output to /dev/null and gives its exit status (-1 when it didn't end in
// `timeout`: it is killed).
int run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    exec_or_exit(argv);
  }
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A program ended by a signal has no exit status and also gives -1.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= end) {
      stop_child(pid, 200ms);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Makes one shell word of any text. A single quote can't stand inside single quotes, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start() {
  std::unique_ptr<PulseServer> server(new PulseServer);
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "quill-pulse-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl. On this return folder_ is still empty, so
  // the destructor removes nothing.
  if (ec || !::mkdtemp(tmpl.data())) return std::unexpected(std::string("no runtime folder"));
  server->folder_ = tmpl;  // mkdtemp makes it 0700
  std::filesystem::create_directories(server->folder_ / "config");
  std::filesystem::create_directories(server->folder_ / "state");
  if (auto r = server->launch(); !r) return std::unexpected(r.error());
  return server;
}

void PulseServer::crash() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The pid is reaped and the system may reuse it, so it is forgotten before the destructor or
  // another crash() could signal it.
  pid_ = -1;
}

std::expected<void, std::string> PulseServer::start_again() {
  crash();
  return launch();
}

std::expected<void, std::string> PulseServer::launch() {
  const auto& dir = folder_;
  const std::string socket = (dir / "native").string();
  const std::string log = (dir / "daemon.log").string();

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir / "state").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Append mode keeps the earlier daemon's output when start_again() launches another in the
    // same folder.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    // -n skips the default startup script, so the daemon begins with just the modules given by -L;
    // the idle time of -1 keeps it running with no clients.
    exec_or_exit({"pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n",
                  "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr", "-L",
                  "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                  "module-null-sink sink_name=speakers channels=2 rate=48000 "
                  "sink_properties=device.description=speakers",
                  "-L",
                  "module-null-sink sink_name=micfeed channels=1 rate=48000 "
                  "sink_properties=device.description=micfeed"});
  }
  // Set before the wait, so that a launch that fails later still leaves the destructor a daemon to
  // stop.
  pid_ = pid;

  // Bounded wait until a client gets in.
  const std::string address = "unix:" + socket;
  auto end = std::chrono::steady_clock::now() + 15s;
  while (true) {
    // A socket file proves nothing, since one may remain from a crashed daemon; a completed pactl
    // request does.
    if (run_bounded({"pactl", "-s", address, "info"}, 2s) == 0) break;
    int status = 0;
    // Notices a daemon that died early instead of waiting out the deadline. This call has reaped
    // it, so pid_ is cleared.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = -1;
      return std::unexpected("pulseaudio ended at start; see " + log);
    }
    if (std::chrono::steady_clock::now() >= end)
      return std::unexpected("pulseaudio took no client in 15 s; see " + log);
    std::this_thread::sleep_for(50ms);
  }
  ::setenv("PULSE_SERVER", address.c_str(), 1);
  // Order matters: fake_mic must exist before it can become the default source. The first failing
  // command ends the launch.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"load-module", "module-remap-source", "source_name=fake_mic", "master=micfeed.monitor",
            "source_properties=device.description=fake_mic"},
           {"set-default-sink", "speakers"},
           {"set-default-source", "fake_mic"}}) {
    if (auto r = pactl(args); !r) return std::unexpected(r.error());
  }
  return {};
}

PulseServer::~PulseServer() {
  const char* env = std::getenv("PULSE_SERVER");
  // Another server started later may have replaced the variable, so it is cleared only while it
  // still holds this one's address.
  if (env && server() == env) ::unsetenv("PULSE_SERVER");
  stop_child(pid_, 5s);
  std::error_code ec;
  // Runs after the daemon has stopped, so nothing is still writing there. The error_code form
  // reports failure without throwing, as a destructor needs.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

// Must name the same socket path that launch() gives the daemon.
std::string PulseServer::server() const { return "unix:" + (folder_ / "native").string(); }

std::expected<std::string, std::string> PulseServer::pactl(
    const std::vector<std::string>& args) const {
  std::string cmd = "pactl -s " + shell_quoted(server());
  for (const auto& a : args) cmd += " " + shell_quoted(a);
  // The command passes through a shell, hence the quoting of each argument. Error output is merged
  // into the returned text, and timeout ends a pactl that hangs for 10 seconds.
  auto out = run_capture("timeout 10 " + cmd + " 2>&1");
  if (!out) return std::unexpected(cmd + ": " + out.error());
  return out;
}

std::filesystem::path PulseServer::tone(double hz, double seconds, int rate, int channels,
                                        double amplitude) const {
  // The name holds every parameter and so serves as the cache key: 440.5 Hz for 1.5 s with the
  // defaults gives tone-440.5-1.5-48000-1-0.5.wav.
  auto file =
      folder_ / fmt::format("tone-{}-{}-{}-{}-{}.wav", hz, seconds, rate, channels, amplitude);
  if (std::filesystem::exists(file)) return file;
  if (run_program({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b",
                   "16", file.string(), "synth", fmt::format("{}", seconds), "sine",
                   fmt::format("{}", hz), "vol", fmt::format("{}", amplitude)}) != 0)
    throw std::runtime_error("sox couldn't make a tone");
  return file;
}

pid_t PulseServer::play(const std::filesystem::path& file, const std::string& sink,
                        const std::vector<std::string>& properties) const {
  // Low latency, so the null output renders in small blocks and recorders hear it at once.
  std::vector<std::string> argv = {"paplay", "--server=" + server(), "--device=" + sink,
                                   "--latency-msec=20"};
  for (const auto& p : properties) argv.push_back("--property=" + p);
  argv.push_back(file.string());
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    // Only standard output is silenced; the player's errors still reach the test's own output.
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    exec_or_exit(std::move(argv));
  }
  return pid;
}

bool PulseServer::wait_player(pid_t player, std::chrono::milliseconds timeout) const {
  // True means the player ended, not that it succeeded, because reaped() ignores the status.
  if (reaped(player, timeout)) return true;
  stop_child(player, 200ms);
  return false;
}

PulseServer& shared_pulse() {
  // Initialised once, even with several threads calling. If the lambda throws, the static stays
  // uninitialised and the next call tries again.
  static std::unique_ptr<PulseServer> server = [] {
    auto s = PulseServer::start();
    if (!s) throw std::runtime_error("PulseAudio test server: " + s.error());
    return std::move(*s);
  }();
  return *server;
}

}  // namespace quill::test
