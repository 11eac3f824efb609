// Start-up to first paint, and a command's round trip through a real web view, on a private
// desktop as the webview tests have it: Xvfb with openbox, a session bus with the accessibility
// bus, a PulseAudio daemon and a tray host, so the program's setup step does all of its work
// (sound devices, tray menu, accessibility). Each figure comes with a baseline measured in the
// same run:
//   first paint     process start to the main window's first paint, against the same for the
//                   blank web view (quill_blank_web_view: a GTK window of the main window's size
//                   with a WebKitGTK view of about:blank, drawn as the program's views draw),
//                   launched in ABBA turns; its goal 1.25 times, by the median of the pairs;
//   command trip    against a bare script-to-core event through the same web view.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/gtk_shell.h"
#include "support/bench_ratio.h"
#include "support/pulse_server.h"
#include "support/status_notifier.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: it brings in Xlib, whose macros no header after it should see.
#include "support/bench_desktop.h"

namespace {

using namespace std::chrono_literals;
using quill::shell::App;
using quill::shell::Json;

App* g_app = nullptr;

// ---------------------------------------------------------------------------------------------
// Round trips through the web view

struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t count = 0;
  void bump() {
    {
      std::lock_guard lock(m);
      ++count;
    }
    cv.notify_all();
  }
  bool wait_past(std::uint64_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return count > n; });
  }
  std::uint64_t now() {
    std::lock_guard lock(m);
    return count;
  }
};
Mailbox g_mail;

const std::string BASELINE_SCRIPT = "window.__QUILL_INTERNALS__.emit('done', 1);";
const std::string COMMAND_SCRIPT =
    "window.__QUILL_INTERNALS__.invoke('echo', {text: 'x'})"
    ".then(() => window.__QUILL_INTERNALS__.emit('done', 1));";

// One trip: the script runs in the page and the page's "done" event reaches the core.
std::optional<double> trip(const std::string& script) {
  const auto before = g_mail.now();
  const auto t0 = std::chrono::steady_clock::now();
  quill::shell::evaluate_script(*g_app, "main", script);
  if (!g_mail.wait_past(before)) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_EventTripBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto t = trip(BASELINE_SCRIPT);
    if (!t) return state.SkipWithError("the page did not answer");
    state.SetIterationTime(*t);
  }
}
BENCHMARK(BM_EventTripBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Each iteration also runs the baseline trip (untimed) so the ratio compares like with like.
void BM_CommandRoundTrip(benchmark::State& state) {
  double command = 0, baseline = 0;
  for (auto _ : state) {
    auto b = trip(BASELINE_SCRIPT);
    auto t = trip(COMMAND_SCRIPT);
    if (!t || !b) return state.SkipWithError("the page did not answer");
    state.SetIterationTime(*t);
    command += *t;
    baseline += *b;
  }
  // In microseconds a trip.
  const double n = static_cast<double>(state.iterations());
  quill::test::report_ratio(state, "ratio_to_event_trip", "command trip / event trip",
                            1e6 * command / n, 1e6 * baseline / n);
}
BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// ---------------------------------------------------------------------------------------------
// The program from process start to first paint

// Milliseconds of the field `field` ("t_ms=", "ui_ms=") of a "perf: <name>" line, or -1.
double perf_ms(const std::string& log, const std::string& name,
               const std::string& field = "t_ms=") {
  auto at = log.find("perf: " + name);
  if (at == std::string::npos) return -1;
  auto t = log.find(field, at);
  if (t == std::string::npos) return -1;
  return std::stod(log.substr(t + field.size()));
}

// A fresh HOME for one launch, as a new user has it.
struct Home {
  quill::test::TempDir dir;
  std::filesystem::path run = dir.path() / "run";
  Home() {
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
  }
  void enter() const {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  }
};

void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Seconds from the start of the blank web view `exe` to its "painted" line, or -1.
double blank_once(const std::string& exe) {
  Home home;
  int out[2];
  if (::pipe(out) != 0) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    home.enter();
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, 0);
    ::execl(exe.c_str(), exe.c_str(), "--paint", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  double wall = -1;
  while (wall < 0 && std::chrono::steady_clock::now() - t0 < 60s) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.find("painted\n") != std::string::npos)
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  ::close(out[0]);
  end(pid);
  return wall;
}

struct Launch {
  double wall_s = -1;       // process start to the first-paint line in the log
  double paint_ms = -1;     // the program's own launch clock at first paint
  double window_ms = -1;    // ... when the window was shown
  double setup_ms = -1;     // ... when the setup step (every subsystem) had returned
  double log_open_ms = -1;  // wall time until the log had its first line
  double page_ms = -1;      // the page's own clock at first paint (from its navigation start)
};

// One run of `exe` over a fresh HOME until its main window reports the first paint.
Launch launch_once(const std::string& exe) {
  Home home;
  auto log_path = home.dir.path() / "state" / "com.larkwell.quill" / "larkwell.log";
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    home.enter();
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Launch out;
  std::string log;
  while (std::chrono::steady_clock::now() - t0 < 60s) {
    std::ifstream in(log_path);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (out.log_open_ms < 0 && log.find("startup: quill") != std::string::npos)
      out.log_open_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (log.find("perf: launch_ui first_paint") != std::string::npos) break;
    std::this_thread::sleep_for(2ms);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  end(pid);
  if (log.find("perf: launch_ui first_paint") == std::string::npos) return out;
  out.wall_s = wall;
  out.paint_ms = perf_ms(log, "launch_ui first_paint");
  out.window_ms = perf_ms(log, "launch_window_shown");
  out.setup_ms = perf_ms(log, "launch_setup_end");
  out.page_ms = perf_ms(log, "launch_ui first_paint", "ui_ms=");
  return out;
}

// The program against the blank web view, launched in turn so both see the same machine, each
// from process start to its first paint; the program may take at most 1.25 times as long, by the
// median of the pairs' ratios. The pairs go in ABBA turns (the second launch of a pair starts on
// what the first left warm), after one launch of each that is not timed: the first launch after
// the page cache was emptied (by the benchmarks before, or the system's own reclaim) reads every
// library from disk, the side with more of them the longer. The median keeps a pair that a slow
// moment of a busy machine (or a cache emptied mid-run) took from moving the figure; the means are
// reported beside it.
constexpr double FIRST_PAINT_GOAL = 1.25;

void BM_LaunchToFirstPaint(benchmark::State& state) {
  const std::string quill = quill::test::bench_program("QUILL_BENCH_QUILL", "../quill");
  const std::string blank = quill::test::bench_program("QUILL_BENCH_BLANK", "quill_blank_web_view");
  if (blank_once(blank) < 0 || launch_once(quill).wall_s < 0)
    return state.SkipWithError("no first paint");
  double wall = 0, base_wall = 0, paint = 0, window = 0, log_open = 0, setup = 0, page = 0;
  std::vector<double> ratios;
  std::size_t i = 0;
  for (auto _ : state) {
    double base = -1;
    Launch real;
    if (quill::test::baseline_goes_first(quill::test::Turns::abba, i++)) {
      base = blank_once(blank);
      real = launch_once(quill);
    } else {
      real = launch_once(quill);
      base = blank_once(blank);
    }
    if (real.wall_s < 0 || base < 0) return state.SkipWithError("no first paint");
    state.SetIterationTime(real.wall_s);
    ratios.push_back(real.wall_s / base);
    wall += real.wall_s;
    base_wall += base;
    paint += real.paint_ms;
    window += real.window_ms;
    setup += real.setup_ms;
    log_open += real.log_open_ms;
    page += real.page_ms;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_paint_wall_ms"] = 1000 * wall / n;
  state.counters["blank_first_paint_wall_ms"] = 1000 * base_wall / n;
  // Where the program's time goes, on its own launch clock (from the desktop library's start,
  // after the libraries are loaded): the setup step, the window, the page's part.
  state.counters["first_paint_t_ms"] = paint / n;
  state.counters["window_shown_t_ms"] = window / n;
  state.counters["setup_end_t_ms"] = setup / n;
  state.counters["log_open_wall_ms"] = log_open / n;
  state.counters["page_first_paint_ui_ms"] = page / n;
  const auto ratio = quill::test::report_ratio(state, "ratio_to_blank", "first paint / blank's",
                                               1000 * wall / n, 1000 * base_wall / n);
  const double median = quill::test::median(ratios);
  std::fprintf(stderr,
               "first paint from process start, ms: %.0f against %.0f for the blank web view "
               "(ratio %.2f, median of the pairs %.2f); launch clock: setup end %.0f, window "
               "shown %.0f, first paint %.0f (page %.0f)\n",
               1000 * wall / n, 1000 * base_wall / n, ratio.value_or(NAN), median, setup / n,
               window / n, paint / n, page / n);
  quill::test::report_goal(state, "median_ratio_to_blank",
                           "first paint / blank's, the median of the pairs", median,
                           FIRST_PAINT_GOAL);
}
BENCHMARK(BM_LaunchToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!quill::test::start_bench_desktop()) return 1;
  if (!quill::shell::gtk_display_available()) return 1;

  // A one-page context: the round trips measure the shell, not the page.
  quill::shell::Context ctx;
  ctx.identifier = "com.larkwell.quill.bench";
  quill::shell::WindowConfig main;
  main.label = "main";
  main.width = 400;
  main.height = 300;
  ctx.windows.push_back(main);
  ctx.serve = [](std::string_view) {
    return quill::shell::ServedFile{
        "<!doctype html><title>bench</title><p>bench</p>", "text/html", {}};
  };
  ctx.access = [](std::string_view, std::string_view window, std::string_view, bool local) {
    return local && window == "main";
  };
  quill::shell::GtkBuilder builder;
  builder.invoke_handler([](quill::shell::CommandCall& call) {
    call.reply.ok(call.args);
    return true;
  });
  auto app = builder.build(std::move(ctx));
  if (!app) return 1;
  std::thread driver;
  auto code = (*app)->run([&](App& handle, quill::shell::RunEvent& event) {
    if (event.kind() != quill::shell::RunEventKind::ready) return;
    g_app = &handle;
    handle.listen("done", [](const Json&) { g_mail.bump(); });
    driver = std::thread([&handle] {
      // Wait for the page's bridge before measuring.
      for (int i = 0; i < 400; ++i) {
        const auto before = g_mail.now();
        quill::shell::evaluate_script(handle, "main",
                                      "window.__QUILL_INTERNALS__.emit('done', 0);");
        std::unique_lock lock(g_mail.m);
        if (g_mail.cv.wait_for(lock, 50ms, [&] { return g_mail.count > before; })) break;
      }
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      handle.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  return code.value_or(1);
}
