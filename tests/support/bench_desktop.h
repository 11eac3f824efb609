// What the benchmarks that launch programs share: the private desktop they run on (and their
// main), the programs they launch and their processes, the check that an idle phase kept them
// running, and closing a window as its close button does.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/desktop.h"
#include "support/proc_stat.h"
#include "support/pulse_server.h"
#include "support/status_notifier.h"
#include "support/temp_dir.h"
#include "support/x11_probe.h"
#include "support/xvfb.h"

// Xlib's macros (None, Bool, Status) clash with names in other headers, so it comes last.
#include <X11/Xlib.h>

namespace quill::test {

// The benchmarks' desktop: Xvfb with a window manager and the accessibility bus, a sound
// server and, with `tray_host`, a tray host (a StatusNotifier watcher); without one it is the
// desktop a GNOME user has. Called again, it starts or ends the tray host as asked, so one
// program can measure both. False (with the reason on standard error) when it can't be had.
inline bool start_bench_desktop(bool tray_host = true) {
  DesktopOptions desktop;
  desktop.accessibility = true;
  desktop.window_manager = true;
  shared_desktop(desktop);
  shared_pulse();
  static std::unique_ptr<StatusNotifierWatcher> host;
  if (!tray_host) {
    host.reset();
    return true;
  }
  if (host) return true;
  auto started = StatusNotifierWatcher::start();
  if (!started) {
    std::fprintf(stderr, "no tray host: %s\n", started.error().c_str());
    return false;
  }
  host = std::move(*started);
  return true;
}

// A benchmark program's main: its benchmarks run on the benchmarks' desktop. False when the
// desktop can't be had.
inline bool run_benchmarks_on_desktop(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_bench_desktop()) return false;
  // A file just written (the program, its desktop library, freshly linked) keeps dirty pages in
  // the page cache until they are written back, and smaps counts those of its mappings as the
  // process's private dirty memory: written back first, they count as the clean file pages they
  // are.
  ::sync();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// The program a benchmark launches: the path in the variable `env`, else `relative` to the
// benchmark's own folder.
inline std::string bench_program(const char* env, const std::filesystem::path& relative) {
  if (const char* p = std::getenv(env)) return p;
  std::error_code ec;
  return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / relative).string();
}

// The program `root` and every process under it (WebKit's web and network processes, the
// sandbox's helpers), `root` first.
inline std::vector<ProgramProcess> program_processes(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(it->path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid) children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> pids{root};
  for (std::size_t i = 0; i < pids.size(); ++i)
    for (pid_t c : children[pids[i]]) pids.push_back(c);
  std::vector<ProgramProcess> out;
  for (pid_t pid : pids)
    if (auto p = read_process(pid)) out.push_back(std::move(*p));
  return out;
}

// An idle phase of a program (`label`, for messages) counts only when the program kept running
// through it as the phase has it: taken at the phase's start, the program's own process and
// WebKit's web and network processes, each of which must be there; at its end every one of them
// still running (the same process, not ended) and the program's window shown or hidden as the
// phase wants.
class IdlePhase {
 public:
  static std::expected<IdlePhase, std::string> start(std::string label, pid_t root) {
    IdlePhase phase;
    phase.label_ = std::move(label);
    for (const auto& p : program_processes(root)) {
      if (p.state == 'Z' || p.state == 'X') continue;
      if (p.pid == root || kind_of(p.name)) phase.kept_.push_back(p);
    }
    for (const char* kind : {"program", "web", "network"}) {
      bool found = false;
      for (const auto& p : phase.kept_)
        found = found || (p.pid == root ? std::string_view("program") : kind_of(p.name)) == kind;
      if (!found)
        return std::unexpected(phase.label_ + ": no " + kind +
                               " process at the start of the phase");
    }
    return phase;
  }

  // Why the phase does not count, or none when it does.
  std::optional<std::string> end(X11Probe& probe, std::uint32_t window, bool shown,
                                 std::string_view phase) const {
    for (const auto& p : kept_) {
      auto now = read_process(p.pid);
      if (!now || now->start_time != p.start_time || now->state == 'Z' || now->state == 'X')
        return label_ + ": its process " + p.name + " (" + std::to_string(p.pid) +
               ") ended during the " + std::string(phase) + " phase";
    }
    if (probe.viewable(window) != shown)
      return label_ + ": its window was " + (shown ? "not shown" : "shown") +
             " at the end of the " + std::string(phase) + " phase";
    return std::nullopt;
  }

 private:
  // "web" or "network" for WebKit's processes (their names cut to 15 bytes), else null.
  static const char* kind_of(std::string_view name) {
    if (name.starts_with("WebKitWebProces")) return "web";
    if (name.starts_with("WebKitNetworkPr")) return "network";
    return nullptr;
  }

  std::string label_;
  std::vector<ProgramProcess> kept_;
};

// Closes `window` as its close button does: the WM_DELETE_WINDOW message.
inline bool close_window(std::uint32_t window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(dpy, window, False, NoEventMask, &event) != 0;
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent;
}

// Hides the program's main window `main` (of process `pid`) as its user does: closes it. Where no
// tray host runs, the first close shows the notice "Quill is still running" instead and the
// window goes once the notice is answered; the notice is answered by closing it. True once the
// window is hidden (within 10 s of each step).
inline bool hide_main_window(X11Probe& probe, std::uint32_t main, pid_t pid) {
  using namespace std::chrono_literals;
  auto until = [](auto done) {
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(100ms))
      if (done()) return true;
    return false;
  };
  const std::string notice_title(app::CLOSE_NOTICE_TITLE);
  std::uint32_t notice = 0;
  close_window(main);
  if (!until([&] {
        if (!probe.viewable(main)) return true;
        notice = probe.find(notice_title, pid);
        return notice != 0 && probe.viewable(notice);
      }))
    return false;
  if (notice) {
    close_window(notice);
    if (!until([&] { return !probe.viewable(main); })) return false;
  }
  return true;
}

// Points this process (a launch's child, before its exec) at `home`: HOME and each XDG folder
// inside it, with a private runtime folder made there.
inline void use_home(const std::filesystem::path& home) {
  const auto run = home / "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
}

// A program the benchmarks launch in a fresh home of its own: HOME, each XDG folder inside it and
// a private runtime folder, holding what `seed` put there first. It ends with this (SIGTERM,
// then SIGKILL after 10 s).
class LaunchedProgram {
 public:
  explicit LaunchedProgram(const std::string& exe,
                           const std::function<void(const std::filesystem::path&)>& seed = {}) {
    const auto& home = home_.path();
    if (seed) seed(home);
    log_ = home / "state" / "com.larkwell.quill" / "larkwell.log";
    t0_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      use_home(home);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~LaunchedProgram() {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::duration since_start() const {
    return std::chrono::steady_clock::now() - t0_;
  }
  // What the program has written to its log so far.
  std::string log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  TempDir home_;
  std::filesystem::path log_;
  std::chrono::steady_clock::time_point t0_;
  pid_t pid_ = -1;
};

}  // namespace quill::test
