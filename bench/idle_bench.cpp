// What Quill costs while nobody uses it, against a minimal GTK window holding a WebKitGTK view of
// about:blank (quill_blank_web_view, drawn the way the program's views draw), both started on the
// same private desktop as the start-up benchmark has it (Xvfb with openbox, a session bus with
// the accessibility bus and a PulseAudio daemon), once with a tray host and once without one, as
// on GNOME, and measured in the same run, first with their windows shown, then hidden (closed:
// both hide on close; without a tray host the program's first close shows the "still running"
// notice, and its window goes once that is answered). Each program counts with all of its
// processes (WebKit's web and network processes, the sandbox's helpers):
//   CPU        time on a processor over the window (schedstat), in % of one core; the goal is
//              at most 1.5 times the blank view's, or, as readings near zero give ratios that say
//              nothing, at most 0.5 % of a core whatever the ratio;
//   wake-ups   voluntary and involuntary context switches of every thread, per second; Quill's
//              processes together at most 5 per second (the goal).
// A phase counts only when both programs ran through it: each one's own process and its web and
// network processes still run at the phase's end, and its window is shown or hidden as the phase
// has it; otherwise the benchmark fails with what went wrong.
// The threads that woke most are printed, so a new periodic wake-up shows who it is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bench_desktop.h"
#include "support/bench_ratio.h"
#include "support/pulse_server.h"
#include "support/status_notifier.h"
#include "support/temp_dir.h"
#include "support/x11_probe.h"
#include "support/xvfb.h"

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The start-up's one-off work falls into the first two minutes after the first paint: the first
// automatic update check at 30 s (and its notice, shown for 15 s where it fails) and, at about
// 90 s, the JavaScript engine's first full collection of the start-up's garbage. Waiting all day
// is what is measured, so the shown measurement starts after them; the hidden one 10 s after
// the windows close. A long window weighs each remaining one-off event of a few milliseconds
// less.
constexpr auto SETTLE_SHOWN = 120s;
constexpr auto SETTLE_HIDDEN = 10s;
constexpr auto WINDOW = 60s;  // length of a measurement
constexpr double CPU_GOAL = 1.5;
constexpr double CPU_FLOOR = 0.5;  // % of a core under which the ratio is not held against it
constexpr double WAKEUPS_GOAL = 5.0;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------------------------
// Processes and threads

struct ThreadSample {
  std::string name;  // "process/thread"
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;
};

// Every thread of the processes of `root`'s tree, by thread id.
std::map<pid_t, ThreadSample> sample(pid_t root) {
  std::map<pid_t, ThreadSample> out;
  for (const auto& p : quill::test::program_processes(root)) {
    const fs::path proc = fs::path("/proc") / std::to_string(p.pid);
    const std::string& process = p.name;
    std::error_code ec;
    for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
      ThreadSample s;
      std::string comm = read_file(it->path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      s.name = process + "/" + comm;
      std::istringstream sched(read_file(it->path() / "schedstat"));
      sched >> s.cpu_ns;
      std::istringstream status(read_file(it->path() / "status"));
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:") ||
            line.starts_with("nonvoluntary_ctxt_switches:"))
          s.switches += std::stoull(line.substr(line.find(':') + 1));
      }
      out[static_cast<pid_t>(std::stol(it->path().filename().string()))] = s;
    }
  }
  return out;
}

struct Cost {
  double cpu_pct = 0;                                   // of one core
  double wakeups_s = 0;                                 // all threads together
  std::vector<std::pair<double, std::string>> top;      // wake-ups per second by thread
  std::vector<std::pair<double, std::string>> top_cpu;  // % of a core by thread
};

// What `root`'s tree did between two samples `seconds` apart (threads that ended meanwhile are
// not counted; those that started count from zero).
Cost cost(const std::map<pid_t, ThreadSample>& a, const std::map<pid_t, ThreadSample>& b,
          double seconds) {
  Cost c;
  std::uint64_t cpu = 0, switches = 0;
  for (const auto& [tid, s] : b) {
    auto was = a.find(tid);
    const std::uint64_t cpu0 = was == a.end() ? 0 : was->second.cpu_ns;
    const std::uint64_t sw0 = was == a.end() ? 0 : was->second.switches;
    const std::uint64_t d_cpu = s.cpu_ns >= cpu0 ? s.cpu_ns - cpu0 : 0;
    const std::uint64_t d_sw = s.switches >= sw0 ? s.switches - sw0 : 0;
    cpu += d_cpu;
    switches += d_sw;
    if (d_sw > 0)
      c.top.emplace_back(static_cast<double>(d_sw) / seconds,
                         s.name + " [" + std::to_string(tid) + "]");
    if (d_cpu > 0)
      c.top_cpu.emplace_back(static_cast<double>(d_cpu) / 1e9 / seconds * 100.0,
                             s.name + " [" + std::to_string(tid) + "]");
  }
  std::sort(c.top_cpu.rbegin(), c.top_cpu.rend());
  c.cpu_pct = static_cast<double>(cpu) / 1e9 / seconds * 100.0;
  c.wakeups_s = static_cast<double>(switches) / seconds;
  std::sort(c.top.rbegin(), c.top.rend());
  return c;
}

// ---------------------------------------------------------------------------------------------
// The two programs

// The shown top-level window of `pid` titled `title`; 0 when there is none within 60 s.
std::uint32_t wait_for_window(quill::test::X11Probe& probe, const std::string& title, pid_t pid) {
  for (int i = 0; i < 1200; ++i) {
    if (auto w = probe.find(title, pid); w && probe.viewable(w)) return w;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

void report(const char* phase, const char* who, const Cost& c) {
  std::fprintf(stderr, "%s %s: CPU %.2f%% of a core, %.1f wake-ups/s\n", phase, who, c.cpu_pct,
               c.wakeups_s);
  for (std::size_t i = 0; i < c.top.size() && i < 12; ++i)
    std::fprintf(stderr, "    %7.2f/s  %s\n", c.top[i].first, c.top[i].second.c_str());
  for (std::size_t i = 0; i < c.top_cpu.size() && i < 6; ++i)
    std::fprintf(stderr, "    %7.3f%%  %s\n", c.top_cpu[i].first, c.top_cpu[i].second.c_str());
}

void BM_IdleAgainstBlankWebView(benchmark::State& state) {
  if (!quill::test::start_bench_desktop(state.range(0) != 0))
    return state.SkipWithError("no tray host");
  const std::string quill_exe = quill::test::bench_program("QUILL_BENCH_QUILL", "../quill");
  const std::string blank_exe =
      quill::test::bench_program("QUILL_BENCH_BLANK", "quill_blank_web_view");
  auto probe = quill::test::X11Probe::connect();
  if (!probe) return state.SkipWithError("no display");
  for (auto _ : state) {
    quill::test::LaunchedProgram quill(quill_exe);
    quill::test::LaunchedProgram blank(blank_exe);
    const std::uint32_t quill_window = wait_for_window(*probe, "Quill", quill.pid());
    const std::uint32_t blank_window = wait_for_window(*probe, "blank", blank.pid());
    if (!quill_window || !blank_window) return state.SkipWithError("a window never showed");
    // Quill's first paint, then the after-show work (the voice bar is built a second later).
    for (int i = 0;
         i < 1200 && quill.log().find("perf: launch_ui first_paint") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);

    // What both programs did over one phase; none (the benchmark failed, saying why) when one
    // did not run through it as the phase has it.
    auto measure = [&](const char* phase, bool shown,
                       auto settle) -> std::optional<std::pair<Cost, Cost>> {
      std::this_thread::sleep_for(settle);
      auto q_phase = quill::test::IdlePhase::start("quill", quill.pid());
      auto b_phase = quill::test::IdlePhase::start("the blank web view", blank.pid());
      if (!q_phase || !b_phase) {
        const std::string why = !q_phase ? q_phase.error() : b_phase.error();
        std::fprintf(stderr, "%s\n", why.c_str());
        state.SkipWithError(why.c_str());
        return std::nullopt;
      }
      const auto q0 = sample(quill.pid()), b0 = sample(blank.pid());
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(WINDOW);
      const auto q1 = sample(quill.pid()), b1 = sample(blank.pid());
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      for (auto [p, window] :
           {std::pair{&*q_phase, quill_window}, std::pair{&*b_phase, blank_window}}) {
        if (auto why = p->end(*probe, window, shown, phase)) {
          std::fprintf(stderr, "%s\n", why->c_str());
          state.SkipWithError(why->c_str());
          return std::nullopt;
        }
      }
      const char* key = shown ? "shown" : "hidden";
      const Cost q = cost(q0, q1, s), b = cost(b0, b1, s);
      report(phase, "quill", q);
      report(phase, "blank web view", b);
      const std::string k(key);
      state.counters["quill_cpu_pct_" + k] = q.cpu_pct;
      state.counters["blank_cpu_pct_" + k] = b.cpu_pct;
      state.counters["quill_wakeups_s_" + k] = q.wakeups_s;
      state.counters["blank_wakeups_s_" + k] = b.wakeups_s;
      return std::pair{q, b};
    };
    auto shown = measure("shown", true, SETTLE_SHOWN);
    if (!shown) return;
    quill::test::close_window(blank_window);
    if (!quill::test::hide_main_window(*probe, quill_window, quill.pid()))
      return state.SkipWithError("the program's window did not hide");
    for (int i = 0; i < 200 && probe->viewable(blank_window); ++i)
      std::this_thread::sleep_for(50ms);
    if (probe->viewable(blank_window)) return state.SkipWithError("the blank view did not hide");
    auto hidden = measure("hidden", false, SETTLE_HIDDEN);
    if (!hidden) return;
    state.SetIterationTime(2 * std::chrono::duration<double>(WINDOW).count());
    // Each figure is reported, so the report names every one past its goal.
    using quill::test::report_ratio;
    report_ratio(state, "cpu_ratio_shown", "idle CPU shown (x blank web view)",
                 shown->first.cpu_pct, shown->second.cpu_pct, CPU_GOAL, CPU_FLOOR);
    report_ratio(state, "cpu_ratio_hidden", "idle CPU hidden (x blank web view)",
                 hidden->first.cpu_pct, hidden->second.cpu_pct, CPU_GOAL, CPU_FLOOR);
    quill::test::report_goal(state, "wakeups_s_shown", "wake-ups per second shown",
                             shown->first.wakeups_s, WAKEUPS_GOAL);
    quill::test::report_goal(state, "wakeups_s_hidden", "wake-ups per second hidden",
                             hidden->first.wakeups_s, WAKEUPS_GOAL);
  }
}
BENCHMARK(BM_IdleAgainstBlankWebView)
    ->ArgName("tray_host")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return quill::test::run_benchmarks_on_desktop(argc, argv) ? 0 : 1;
}
