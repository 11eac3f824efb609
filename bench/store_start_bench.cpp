// What a large store costs at start: the program launched over a store of 1,000 and of 10,000
// meetings (support/meetings_store.h: 20 lines each, notes on every tenth) against the same
// program over an empty store, in the same run, in turns, on the private desktop the other
// launching benchmarks use (Xvfb with openbox, the session and accessibility buses, a sound
// server, a tray host). Each launch has a fresh home holding a copy of its store and the settings
// of a returning user (the guides done), so the Meetings page is what shows, and counts with all
// of the program's processes (WebKit's web and network processes too):
//   first page   process start to the log line the Meetings page sends once its list's first
//                page is drawn ("perf: launch_ui meetings_list"); at most 100 ms later than over
//                the empty store; and, for every store, against the blank web view's first paint
//                (quill_blank_web_view, launched in the same rounds), so that a cost every start
//                pays (the list's read slowed, say) shows too, which a difference from the empty
//                store can't see;
//   CPU          time on a processor of every process from the start to WINDOW after it;
//   memory       RSS and private dirty memory over every process at WINDOW, both at most 1.10
//                times the empty store's.
// A list that never shows its first page is a figure past any guard (the window's length), not an
// error: a start made slow enough fails on what it measures.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bench_desktop.h"
#include "support/bench_ratio.h"
#include "support/meetings_store.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto WINDOW = 25s;
constexpr double COST_GOAL = 1.10;
constexpr double FIRST_PAGE_GOAL_MS = 100;
constexpr int SIZES[] = {0, 1000, 10000};
// QUILL_BENCH_ROUNDS sets the number of rounds (each launches every size once).
const std::string FIRST_PAGE_LINE = "perf: launch_ui meetings_list";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Reading {
  double first_page_ms = -1;  // from process start
  double cpu_s = 0;
  double rss_mib = 0;
  double private_dirty_mib = 0;
  std::map<std::string, double> rss_by_kind;
  std::map<std::string, double> cpu_by_kind;
};

// CPU seconds a process and the children it waited for used, from /proc/PID/stat: every thread,
// those that ended included.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  double ticks = 0;
  // Fields 14 to 17 of proc(5): utime, stime, cutime, cstime.
  for (int n = 3; n <= 17 && rest >> field; ++n)
    if (n >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void read_costs(pid_t root, Reading& r) {
  for (const auto& p : quill::test::program_processes(root)) {
    const double cpu = cpu_seconds(p.pid);
    r.cpu_s += cpu;
    r.cpu_by_kind[p.pid == root ? "program" : p.name] += cpu;
    std::istringstream in(read_file("/proc/" + std::to_string(p.pid) + "/smaps_rollup"));
    std::string key;
    double kib = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      if (!(fields >> key >> kib)) continue;
      if (key == "Rss:") {
        r.rss_mib += kib / 1024;
        r.rss_by_kind[p.pid == root ? "program" : p.name] += kib / 1024;
      }
      if (key == "Private_Dirty:") r.private_dirty_mib += kib / 1024;
    }
  }
}

// One launch of `exe` over a fresh home holding a copy of `store` (none: no store at all, as on
// a first start).
Reading launch(const std::string& exe, const fs::path& store) {
  quill::test::TempDir home;
  const fs::path data = home.path() / "data" / "com.larkwell.quill";
  fs::create_directories(data);
  if (!store.empty()) fs::copy_file(store, data / "notes.db");
  // A returning user: the first run's guides and What's new seen.
  std::ofstream(data / "settings.json")
      << R"({"onboardingCompleted": true, "voiceOnboardingCompleted": true, "meetingSetupDone": true, )"
         R"("cloudSheetSeen": true, "lastSeenVersion": "1.0.0"})";
  const fs::path run = home.path() / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const fs::path log_path = home.path() / "state" / "com.larkwell.quill" / "larkwell.log";
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Reading r;
  while (std::chrono::steady_clock::now() - t0 < WINDOW) {
    if (r.first_page_ms < 0 && read_file(log_path).find(FIRST_PAGE_LINE) != std::string::npos)
      r.first_page_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(r.first_page_ms < 0 ? 2ms : 50ms);
  }
  read_costs(pid, r);
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return r;
}

// Milliseconds from the start of the blank web view `exe` to its "painted" line, or -1.
double blank_first_paint(const std::string& exe) {
  quill::test::TempDir home;
  const fs::path run = home.path() / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  int out[2];
  if (::pipe(out) != 0) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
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
  double ms = -1;
  while (ms < 0 && std::chrono::steady_clock::now() - t0 < WINDOW) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.find("painted\n") != std::string::npos)
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  ::close(out[0]);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms;
}

void BM_StartWithMeetings(benchmark::State& state) {
  const std::string quill = quill::test::bench_program("QUILL_BENCH_QUILL", "../quill");
  const std::string blank = quill::test::bench_program("QUILL_BENCH_BLANK", "quill_blank_web_view");
  quill::test::TempDir stores;
  std::map<int, fs::path> store_of;
  const auto newest = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      3'600'000;
  for (int n : SIZES) {
    store_of[n] = stores.path() / ("notes-" + std::to_string(n) + ".db");
    if (const std::string failed = quill::test::write_meetings_store(store_of[n], n, newest);
        !failed.empty())
      return state.SkipWithError(("the store of " + std::to_string(n) + ": " + failed).c_str());
  }
  // One launch of each untimed first: the first after the page cache was emptied reads every
  // library. The blank view is the one part that can't be measured without: it has no figure of
  // its own to fail on.
  launch(quill, store_of[0]);
  if (blank_first_paint(blank) < 0) return state.SkipWithError("the blank web view never painted");
  std::map<int, Reading> sum;
  std::map<int, std::vector<double>> first_pages;
  std::vector<double> blank_paints;
  int round = 0;
  for (auto _ : state) {
    std::vector<int> order(std::begin(SIZES), std::end(SIZES));
    if (round++ % 2) std::reverse(order.begin(), order.end());
    const double paint = blank_first_paint(blank);
    if (paint < 0) return state.SkipWithError("the blank web view never painted");
    blank_paints.push_back(paint);
    for (int n : order) {
      Reading r = launch(quill, store_of[n]);
      if (r.first_page_ms < 0) {
        std::fprintf(stderr, "the list of %d meetings did not show its first page within %d s\n", n,
                     static_cast<int>(WINDOW.count()));
        r.first_page_ms = std::chrono::duration<double, std::milli>(WINDOW).count();
      }
      std::string kinds, cpus;
      for (const auto& [kind, mib] : r.rss_by_kind) kinds += fmt::format(" {} {:.0f}", kind, mib);
      for (const auto& [kind, s] : r.cpu_by_kind) cpus += fmt::format(" {} {:.2f}", kind, s);
      std::fprintf(stderr,
                   "  %5d meetings: first page %.0f ms, CPU %.2f s (%s), RSS %.0f MiB (%s), "
                   "private dirty %.0f MiB\n",
                   n, r.first_page_ms, r.cpu_s, cpus.empty() ? "" : cpus.c_str() + 1, r.rss_mib,
                   kinds.c_str() + 1, r.private_dirty_mib);
      first_pages[n].push_back(r.first_page_ms);
      sum[n].first_page_ms += r.first_page_ms;
      sum[n].cpu_s += r.cpu_s;
      sum[n].rss_mib += r.rss_mib;
      sum[n].private_dirty_mib += r.private_dirty_mib;
    }
  }
  const double k = static_cast<double>(state.iterations());
  const Reading& empty = sum[0];
  for (int n : SIZES) {
    const std::string at = std::to_string(n);
    state.counters["first_page_ms_" + at] = sum[n].first_page_ms / k;
    state.counters["cpu_s_" + at] = sum[n].cpu_s / k;
    state.counters["rss_mib_" + at] = sum[n].rss_mib / k;
    state.counters["private_dirty_mib_" + at] = sum[n].private_dirty_mib / k;
  }
  using quill::test::report_ratio;
  for (int n : {1000, 10000}) {
    const std::string at = std::to_string(n);
    const std::string of = at + " meetings / empty store";
    report_ratio(state, "cpu_ratio_" + at, "start CPU, " + of, sum[n].cpu_s / k, empty.cpu_s / k,
                 COST_GOAL);
    report_ratio(state, "rss_ratio_" + at, "start RSS, " + of, sum[n].rss_mib / k,
                 empty.rss_mib / k, COST_GOAL);
    report_ratio(state, "private_dirty_ratio_" + at, "start private dirty, " + of,
                 sum[n].private_dirty_mib / k, empty.private_dirty_mib / k, COST_GOAL);
    // The medians of the launches, so one slow moment of a busy machine moves it less.
    quill::test::report_difference(
        state, "first_page_later_ms_" + at,
        "first page with " + at + " meetings, ms later than the empty store's",
        quill::test::median(first_pages[n]), quill::test::median(first_pages[0]),
        FIRST_PAGE_GOAL_MS);
  }
  // The first page from process start against the blank view's first paint, by the medians of
  // the launches.
  const double blank_ms = quill::test::median(blank_paints);
  std::fprintf(stderr, "  the blank web view's first paint: %.0f ms\n", blank_ms);
  for (int n : SIZES) {
    const std::string at = std::to_string(n);
    quill::test::report_ratio(state, "first_page_to_blank_" + at,
                              "first page with " + at + " meetings / the blank view's first paint",
                              quill::test::median(first_pages[n]), blank_ms);
  }
}
BENCHMARK(BM_StartWithMeetings)->Unit(benchmark::kSecond)->Iterations([] {
  const char* rounds = std::getenv("QUILL_BENCH_ROUNDS");
  return rounds ? std::max(1, std::atoi(rounds)) : 2;
}());

}  // namespace

int main(int argc, char** argv) {
  return quill::test::run_benchmarks_on_desktop(argc, argv) ? 0 : 1;
}
