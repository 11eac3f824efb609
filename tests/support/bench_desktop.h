// What the benchmarks that launch programs share: the private desktop they run on (and their
// main), the programs they launch, and closing a window as its close button does.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include "app/desktop.h"
#include "support/pulse_server.h"
#include "support/status_notifier.h"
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

}  // namespace quill::test
