// What the benchmarks that launch programs share: the private desktop they run on (and their
// main), the programs they launch, and closing a window as its close button does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "support/pulse_server.h"
#include "support/status_notifier.h"
#include "support/xvfb.h"

// Xlib's macros (None, Bool, Status) clash with names in other headers, so it comes last.
#include <X11/Xlib.h>

namespace quill::test {

// The benchmarks' desktop: Xvfb with a window manager and the accessibility bus, a sound
// server and a tray host. False (with the reason on standard error) when it can't be had.
inline bool start_bench_desktop() {
  DesktopOptions desktop;
  desktop.accessibility = true;
  desktop.window_manager = true;
  shared_desktop(desktop);
  shared_pulse();
  static auto tray_host = StatusNotifierWatcher::start();
  if (!tray_host) {
    std::fprintf(stderr, "no tray host: %s\n", tray_host.error().c_str());
    return false;
  }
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

}  // namespace quill::test
