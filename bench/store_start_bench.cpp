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
//                times the empty store's;
//   redraws      the moments (10 ms of the X server's time) the screen was drawn on from the
//                start to WINDOW, against the empty store's: a list that shows once draws a few
//                more, an animation that runs on (a scrollbar fading out) draws every frame.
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
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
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
#include "support/x11_probe.h"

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
  double redraws = 0;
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

// A process's resident and private dirty memory in MiB, from /proc/PID/smaps_rollup.
struct Rollup {
  double rss_mib = 0;
  double private_dirty_mib = 0;
};

Rollup rollup(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  Rollup r;
  std::string key;
  double kib = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (!(fields >> key >> kib)) continue;
    if (key == "Rss:") r.rss_mib = kib / 1024;
    if (key == "Private_Dirty:") r.private_dirty_mib = kib / 1024;
  }
  return r;
}

void read_costs(pid_t root, Reading& r) {
  for (const auto& p : quill::test::program_processes(root)) {
    const double cpu = cpu_seconds(p.pid);
    const std::string kind = p.pid == root ? "program" : p.name;
    r.cpu_s += cpu;
    r.cpu_by_kind[kind] += cpu;
    const Rollup memory = rollup(p.pid);
    r.rss_mib += memory.rss_mib;
    r.rss_by_kind[kind] += memory.rss_mib;
    r.private_dirty_mib += memory.private_dirty_mib;
  }
}

// The moments the screen is drawn on, from the X server's damage reports for the root window
// (every window on it), each 10 ms of the server's clock counted once.
class Redraws {
 public:
  Redraws() : display_(XOpenDisplay(nullptr)) {
    int error = 0;
    if (!display_ || !XDamageQueryExtension(display_, &event_base_, &error)) return;
    damage_ = XDamageCreate(display_, DefaultRootWindow(display_), XDamageReportRawRectangles);
    XSync(display_, False);
  }
  ~Redraws() {
    if (!display_) return;
    if (damage_) XDamageDestroy(display_, damage_);
    XCloseDisplay(display_);
  }
  Redraws(const Redraws&) = delete;
  Redraws& operator=(const Redraws&) = delete;

  bool watching() const { return damage_ != 0; }
  void take() {
    if (!damage_) return;
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != event_base_ + XDamageNotify) continue;
      moments_.insert(reinterpret_cast<XDamageNotifyEvent*>(&e)->timestamp / 10);
      last_ = std::chrono::steady_clock::now();
    }
  }
  double count() const { return static_cast<double>(moments_.size()); }
  // Waits until nothing has been drawn for `still` (at most `limit`); whether it was.
  bool settle(std::chrono::milliseconds still, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (take(); std::chrono::steady_clock::now() < end; take()) {
      if (std::chrono::steady_clock::now() - last_ >= still) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  Display* display_;
  int event_base_ = 0;
  Damage damage_ = 0;
  std::set<Time> moments_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The program `exe` over a fresh home holding a copy of `store` (none: no store at all, as on a
// first start), as a returning user: the first run's guides and What's new seen.
class Started : public quill::test::LaunchedProgram {
 public:
  Started(const std::string& exe, const fs::path& store)
      : LaunchedProgram(exe, [&store](const fs::path& home) {
          const fs::path data = home / "data" / "com.larkwell.quill";
          fs::create_directories(data);
          if (!store.empty()) fs::copy_file(store, data / "notes.db");
          std::ofstream(data / "settings.json")
              << R"({"onboardingCompleted": true, "voiceOnboardingCompleted": true, "meetingSetupDone": true, )"
                 R"("cloudSheetSeen": true, "lastSeenVersion": "1.0.0"})";
        }) {}
  // Whether the Meetings page has said its list's first page is drawn.
  bool list_shown() const { return log().find(FIRST_PAGE_LINE) != std::string::npos; }
};

// One launch of `exe` over `store`, measured over WINDOW.
Reading launch(const std::string& exe, const fs::path& store) {
  Started program(exe, store);
  Reading r;
  Redraws redraws;
  while (program.since_start() < WINDOW) {
    redraws.take();
    if (r.first_page_ms < 0 && program.list_shown())
      r.first_page_ms =
          std::chrono::duration<double, std::milli>(program.since_start()).count();
    std::this_thread::sleep_for(r.first_page_ms < 0 ? 2ms : 50ms);
  }
  read_costs(program.pid(), r);
  redraws.take();
  r.redraws = redraws.watching() ? redraws.count() : -1;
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

// The stores of `sizes` meetings, written into `dir` (the newest meeting an hour ago, so the list
// opens on today); an error message when one couldn't be.
std::string write_stores(const fs::path& dir, std::span<const int> sizes,
                         std::map<int, fs::path>& store_of) {
  const auto newest = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      3'600'000;
  for (int n : sizes) {
    store_of[n] = dir / ("notes-" + std::to_string(n) + ".db");
    if (const std::string failed = quill::test::write_meetings_store(store_of[n], n, newest);
        !failed.empty())
      return "the store of " + std::to_string(n) + ": " + failed;
  }
  return "";
}

void BM_StartWithMeetings(benchmark::State& state) {
  const std::string quill = quill::test::bench_program("QUILL_BENCH_QUILL", "../quill");
  const std::string blank = quill::test::bench_program("QUILL_BENCH_BLANK", "quill_blank_web_view");
  quill::test::TempDir stores;
  std::map<int, fs::path> store_of;
  if (const std::string failed = write_stores(stores.path(), SIZES, store_of);
      !failed.empty())
    return state.SkipWithError(failed.c_str());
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
                   "private dirty %.0f MiB, %.0f redraws\n",
                   n, r.first_page_ms, r.cpu_s, cpus.empty() ? "" : cpus.c_str() + 1, r.rss_mib,
                   kinds.c_str() + 1, r.private_dirty_mib, r.redraws);
      if (r.redraws < 0) return state.SkipWithError("the X server reports no damage to count redraws by");
      first_pages[n].push_back(r.first_page_ms);
      sum[n].first_page_ms += r.first_page_ms;
      sum[n].cpu_s += r.cpu_s;
      sum[n].rss_mib += r.rss_mib;
      sum[n].private_dirty_mib += r.private_dirty_mib;
      sum[n].redraws += r.redraws;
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
    report_ratio(state, "redraws_ratio_" + at, "redraws of the start, " + of,
                 sum[n].redraws / k, empty.redraws / k);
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


// The first page alone, launched many times: the program over the empty store and over 10,000
// meetings, each launch ended as soon as its list's first page is drawn, in rounds with the blank
// view's first paint. Its figures are each store's median first page against the median first
// paint, over FIRST_PAGE_ROUNDS rounds (QUILL_BENCH_FIRST_PAGE_ROUNDS), so that a list read made
// a tenth slower shows above the noise of a few launches, which the 25-s launches above can't
// afford.
constexpr int FIRST_PAGE_ROUNDS = 15;
constexpr int FIRST_PAGE_SIZES[] = {0, 10000};

void BM_FirstPage(benchmark::State& state) {
  const std::string quill = quill::test::bench_program("QUILL_BENCH_QUILL", "../quill");
  const std::string blank = quill::test::bench_program("QUILL_BENCH_BLANK", "quill_blank_web_view");
  quill::test::TempDir stores;
  std::map<int, fs::path> store_of;
  if (const std::string failed = write_stores(stores.path(), FIRST_PAGE_SIZES, store_of); !failed.empty())
    return state.SkipWithError(failed.c_str());
  const char* asked = std::getenv("QUILL_BENCH_FIRST_PAGE_ROUNDS");
  const int rounds = asked ? std::max(1, std::atoi(asked)) : FIRST_PAGE_ROUNDS;
  std::map<int, std::vector<double>> pages;
  std::vector<double> paints;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      const double paint = blank_first_paint(blank);
      if (paint < 0) return state.SkipWithError("the blank web view never painted");
      paints.push_back(paint);
      for (int n : FIRST_PAGE_SIZES) {
        Started program(quill, store_of[n]);
        // Never shown within the window: the window's length, a figure past any guard.
        double ms = std::chrono::duration<double, std::milli>(WINDOW).count();
        while (program.since_start() < WINDOW) {
          if (program.list_shown()) {
            ms = std::chrono::duration<double, std::milli>(program.since_start()).count();
            break;
          }
          std::this_thread::sleep_for(2ms);
        }
        pages[n].push_back(ms);
      }
    }
  }
  using quill::test::median;
  std::fprintf(stderr, "  first page over %d launches: %.0f ms empty, %.0f ms with 10,000 meetings; "
               "the blank view's first paint %.0f ms\n", rounds, median(pages[0]),
               median(pages[10000]), median(paints));
  for (int n : FIRST_PAGE_SIZES)
    quill::test::report_ratio(state, "first_page_quick_to_blank_" + std::to_string(n),
                              "first page with " + std::to_string(n) +
                                  " meetings / the blank view's first paint, medians of many launches",
                              median(pages[n]), median(paints));
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kSecond)->Iterations(1);

// Scrolling the meetings list as its user does, with the wheel over it: the program over a store
// of 10,000 meetings and over one of 100, in turns, each as a returning user once its list has
// shown and the screen is still. SCROLL_STEPS wheel steps down at SCROLL_RATE a second (the rate a
// touchpad sends its scroll events at; pages read as the list nears its end, as they come), then
// as many back up, and the screen still again; then the same scroll once more:
//   cores    the web process's CPU over the first way down, as a share of one core; at most 0.25
//            with 10,000 meetings, and against the same scroll through 100;
//   memory   the web process's RSS back at the top, against its RSS before the scroll: at most
//            1.10 (pages far from the screen are let go of on the way up);
//   again    its RSS back at the top after the second scroll, against after the first: what the
//            first scroll cost once (code compiled for it, the heap's and the allocator's room)
//            is paid already, so what a second one adds is what stays of each scroll: rows the
//            list keeps, or script garbage the web process never collects (at most 1.03). Over
//            the same list, a full collection of the script heap during the scroll or after it
//            gives about 1.00; none (WebKit's collection between idle frames never ran, which it
//            does not in some launches) about 1.05-1.15, the web process's heap grown again.
constexpr int SCROLL_STEPS = 1200;
constexpr double SCROLL_RATE = 60;
constexpr int SCROLL_SIZES[] = {100, 10000};
constexpr double SECOND_SCROLL_GOAL = 1.03;

struct WebProcess {
  pid_t pid = 0;
  double cpu_s() const { return cpu_seconds(pid); }
  double rss_mib() const { return rollup(pid).rss_mib; }
};

WebProcess web_process_of(pid_t program) {
  for (const auto& p : quill::test::program_processes(program))
    if (p.name.starts_with("WebKitWebProces")) return {p.pid};
  return {};
}

// `steps` wheel steps (button 4 up, 5 down) at SCROLL_RATE a second, the pointer at `x`, `y`.
void wheel(Display* d, int x, int y, unsigned button, int steps) {
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / SCROLL_RATE));
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < steps; ++i) {
    XTestFakeButtonEvent(d, button, True, 0);
    XTestFakeButtonEvent(d, button, False, 0);
    XFlush(d);
    next += step;
    std::this_thread::sleep_until(next);
  }
  XSync(d, False);
}

struct ScrollReading {
  double cores = 0;        // the web process's share of a core on the first way down
  double rss_before = 0;   // MiB
  double rss_after = 0;    // MiB, back at the top
  double rss_again = 0;    // MiB, back at the top after the second scroll
};

// One launch over `store`, scrolled twice; an error message when it couldn't be.
std::string scroll_once(const std::string& exe, const fs::path& store, ScrollReading& out) {
  Started program(exe, store);
  Redraws redraws;
  while (!program.list_shown()) {
    if (program.since_start() > WINDOW) return "the list never showed";
    std::this_thread::sleep_for(20ms);
  }
  if (!redraws.settle(1500ms, 30s)) return "the screen never became still after start";
  const auto probe = quill::test::X11Probe::connect();
  const std::uint32_t window = probe ? probe->find("Quill", program.pid()) : 0;
  const auto rect = window ? probe->client_rect(window) : std::nullopt;
  if (!rect) return "no Quill window to scroll in";
  const WebProcess web = web_process_of(program.pid());
  if (!web.pid) return "no web process";
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "no display";
  // The list's column: a little left of the middle of the window, below its search field.
  const int x = rect->x + rect->width * 42 / 100, y = rect->y + rect->height * 60 / 100;
  out.rss_before = web.rss_mib();
  for (int scroll = 0; scroll < 2; ++scroll) {
    const double drawn_before = redraws.count();
    const double cpu0 = web.cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    wheel(d, x, y, 5, SCROLL_STEPS);
    redraws.settle(500ms, 30s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (scroll == 0) out.cores = (web.cpu_s() - cpu0) / seconds;
    if (redraws.count() - drawn_before <= 20) {
      XCloseDisplay(d);
      return "the list did not move under the wheel";
    }
    wheel(d, x, y, 4, SCROLL_STEPS);
    if (!redraws.settle(1500ms, 30s)) {
      XCloseDisplay(d);
      return "the screen never became still after the scroll";
    }
    (scroll == 0 ? out.rss_after : out.rss_again) = web.rss_mib();
  }
  XCloseDisplay(d);
  return "";
}

void BM_ScrollMeetings(benchmark::State& state) {
  const std::string quill = quill::test::bench_program("QUILL_BENCH_QUILL", "../quill");
  quill::test::TempDir stores;
  std::map<int, fs::path> store_of;
  if (const std::string failed = write_stores(stores.path(), SCROLL_SIZES, store_of);
      !failed.empty())
    return state.SkipWithError(failed.c_str());
  std::map<int, std::vector<double>> cores, rss_before, rss_after, rss_again;
  int round = 0;
  for (auto _ : state) {
    std::vector<int> order(std::begin(SCROLL_SIZES), std::end(SCROLL_SIZES));
    if (round++ % 2) std::reverse(order.begin(), order.end());
    for (int n : order) {
      ScrollReading r;
      if (const std::string failed = scroll_once(quill, store_of[n], r); !failed.empty())
        return state.SkipWithError(("scrolling " + std::to_string(n) + " meetings: " + failed).c_str());
      std::fprintf(stderr, "  %5d meetings: the web process at %.2f of a core scrolling, RSS %.0f MiB "
                   "before, %.0f MiB back at the top, %.0f MiB after a second scroll\n", n, r.cores,
                   r.rss_before, r.rss_after, r.rss_again);
      cores[n].push_back(r.cores);
      rss_before[n].push_back(r.rss_before);
      rss_after[n].push_back(r.rss_after);
      rss_again[n].push_back(r.rss_again);
    }
  }
  using quill::test::median;
  quill::test::report_goal(state, "scroll_cores_10000",
                           "the web process's share of a core scrolling 10,000 meetings",
                           median(cores[10000]), 0.25);
  quill::test::report_ratio(state, "scroll_cores_ratio_10000",
                            "CPU scrolling 10,000 meetings / scrolling 100", median(cores[10000]),
                            median(cores[100]));
  quill::test::report_ratio(state, "scroll_rss_ratio_10000",
                            "web process RSS back at the top / before the scroll, 10,000 meetings",
                            median(rss_after[10000]), median(rss_before[10000]), COST_GOAL);
  quill::test::report_ratio(state, "scroll_rss_again_ratio_10000",
                            "web process RSS back at the top after a second scroll / after the "
                            "first, 10,000 meetings",
                            median(rss_again[10000]), median(rss_after[10000]), SECOND_SCROLL_GOAL);
}
BENCHMARK(BM_ScrollMeetings)->Unit(benchmark::kSecond)->Iterations([] {
  const char* rounds = std::getenv("QUILL_BENCH_ROUNDS");
  return rounds ? std::max(1, std::atoi(rounds)) : 2;
}());

}  // namespace

int main(int argc, char** argv) {
  return quill::test::run_benchmarks_on_desktop(argc, argv) ? 0 : 1;
}
