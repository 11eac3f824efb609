// Memory of the idle program against the least a GTK program with one web view can be, in the
// same run on a private desktop as the webview tests have it (Xvfb with openbox, a session bus
// with the accessibility bus and a PulseAudio daemon), once with a tray host and once without
// one, as on GNOME:
//   baseline   quill_blank_web_view: one window of the main window's size with a WebKitGTK view
//              of about:blank, drawn the way the program's views draw (shell::gpu_drawing);
//   measured   the program on a fresh home folder, after its first paint, once its memory has
//              settled (the voice bar's window is built by then).
// Each is read with its window shown, then hidden (the program's main window closed as a user
// closes it; without a tray host that shows the "still running" notice first, and the window
// goes once it is answered). Every figure is the sum over the program's processes (the program and
// every process under it: WebKit's web and network processes) of Rss, Pss and Private_Dirty from
// /proc/PID/smaps_rollup. The goal for the program's RSS is at most 1.15 times the baseline's.
// Private dirty memory (what each program alone wrote) is reported beside it, and PSS as a figure
// only: it shares the libraries' pages with
// whatever else maps them, so it moves with the rest of the machine.
// A phase counts only when the program ran through it: its own process and its web and network
// processes still run once its memory has settled, and its window is shown or hidden as the phase
// has it; otherwise the benchmark fails with what went wrong. The program is also measured at
// WebKit's own script tiers (QUILL_SCRIPT_TIERS=webkit), as counters beside the figures: what the
// web process's tiers save at rest, to weigh against the steps they slow
// (webview_steps.bench.mjs). The libraries only the program's
// main process maps are listed with their resident sizes, and QUILL_BENCH_SMAPS=DIR keeps every
// process's mappings of each phase for a comparison file by file.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
#include "support/pulse_server.h"
#include "support/status_notifier.h"
#include "support/temp_dir.h"
#include "support/x11_probe.h"
#include "support/xvfb.h"

// Xlib's macros clash with names above, so it comes last.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;

constexpr double MEMORY_GOAL = 1.15;

// ---------------------------------------------------------------------------------------------
// Reading memory

struct Memory {
  double rss_kib = 0;
  double pss_kib = 0;
  double private_dirty_kib = 0;
  std::map<std::string, std::pair<double, double>> by_kind;  // comm -> (rss, pss)
};

// The program and every process under it.
Memory memory_of(pid_t root) {
  Memory m;
  for (const auto& p : quill::test::program_processes(root)) {
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/smaps_rollup");
    std::string key;
    double value = 0, rss = 0, pss = 0, private_dirty = 0;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      if (!(fields >> key >> value)) continue;
      if (key == "Rss:") rss = value;
      if (key == "Pss:") pss = value;
      if (key == "Private_Dirty:") private_dirty = value;
    }
    m.rss_kib += rss;
    m.pss_kib += pss;
    m.private_dirty_kib += private_dirty;
    auto& kind = m.by_kind[p.pid == root ? "program" : p.name];
    kind.first += rss;
    kind.second += pss;
  }
  return m;
}

// The resident size of every shared library `pid` maps, by file name, in KiB.
std::map<std::string, double> libraries_of(pid_t pid) {
  std::map<std::string, double> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, file;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.ends_with(":")) {
      double kib = 0;
      if (first == "Rss:" && fields >> kib && !file.empty()) out[file] += kib;
      continue;
    }
    // A mapping's line: address, permissions, offset, device, inode, then its file, if any.
    std::string permissions, offset, device, inode, path;
    fields >> permissions >> offset >> device >> inode >> path;
    const std::string name = std::filesystem::path(path).filename().string();
    file = name.find(".so") != std::string::npos ? name : std::string();
  }
  return out;
}

// The libraries the program's main process maps and the baseline's does not, largest first.
std::string own_libraries(const std::map<std::string, double>& program,
                          const std::map<std::string, double>& baseline) {
  std::vector<std::pair<double, std::string>> own;
  double total = 0;
  for (const auto& [name, kib] : program)
    if (!baseline.contains(name)) {
      own.emplace_back(kib, name);
      total += kib;
    }
  std::sort(own.rbegin(), own.rend());
  char head[128];
  std::snprintf(head, sizeof head, "%zu libraries, %.1f MiB resident:", own.size(), total / 1024);
  std::string out = head;
  for (const auto& [kib, name] : own) {
    char part[160];
    std::snprintf(part, sizeof part, " %s %.0f", name.c_str(), kib);
    out += part;
  }
  return out;
}

// Reads until the figures stop growing or shrinking by more than 1 % over 2 s (at most 30 s):
// the program is idle then.
Memory settled(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  Memory last = memory_of(pid);
  auto stable_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    Memory now = memory_of(pid);
    if (std::abs(now.rss_kib - last.rss_kib) > 0.01 * last.rss_kib ||
        std::abs(now.pss_kib - last.pss_kib) > 0.01 * last.pss_kib) {
      stable_since = std::chrono::steady_clock::now();
      last = now;
    } else if (std::chrono::steady_clock::now() - stable_since >= 2s) {
      return now;
    }
  }
  return memory_of(pid);
}

std::string breakdown(const Memory& m) {
  std::string out;
  for (const auto& [kind, figures] : m.by_kind) {
    char part[128];
    std::snprintf(part, sizeof part, " %s %.0f/%.0f", kind.c_str(), figures.first / 1024,
                  figures.second / 1024);
    out += part;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The programs

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& argv, const std::filesystem::path& home,
            bool webkit_tiers = false) {
  int to[2], from[2];
  if (::pipe(to) != 0 || ::pipe(from) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    ::close(to[1]);
    ::close(from[0]);
    if (!home.empty()) quill::test::use_home(home);
    if (webkit_tiers) ::setenv("QUILL_SCRIPT_TIERS", "webkit", 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  return {pid, to[1], from[0]};
}

// Waits for the line `want` on the child's standard output.
bool wait_line(const Child& c, const std::string& want, std::chrono::seconds timeout = 30s) {
  static std::map<int, std::string> buffers;
  std::string& buffer = buffers[c.out];
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line == want) return true;
    }
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(c.out, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  return false;
}

void say(const Child& c, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(c.in, text.data(), text.size());
}

void end(Child& c) {
  if (c.pid <= 0) return;
  ::kill(c.pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(c.pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  if (::waitpid(c.pid, &status, WNOHANG) == 0) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
  }
  ::close(c.in);
  ::close(c.out);
  c.pid = -1;
}

struct Figures {
  Memory shown, hidden;
  std::map<std::string, double> libraries;  // of the main process, shown
  std::string failure;                      // why the figures don't count; empty when they do
};

// With QUILL_BENCH_SMAPS=DIR, every process's mappings of a phase (/proc/PID/smaps) are copied
// to DIR as <side>-<phase>-<process>.smaps, to compare the two programs file by file.
void keep_mappings(const std::string& label, pid_t root, bool shown) {
  const char* dir = std::getenv("QUILL_BENCH_SMAPS");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  const std::string side = label == "quill" ? "quill" : "blank";
  for (const auto& p : quill::test::program_processes(root)) {
    std::string name = p.pid == root ? "program" : p.name;
    std::replace(name.begin(), name.end(), '/', '_');
    // Read as a stream: /proc's files have no size for a file copy to go by.
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/smaps");
    std::ofstream out(std::filesystem::path(dir) /
                      (side + "-" + (shown ? "shown" : "hidden") + "-" + name + ".smaps"));
    out << in.rdbuf();
  }
}

// Settled figures of one phase of the program `pid` (`label`), which must run through it as the
// phase has it (IdlePhase), its window `window` shown or not; the failure otherwise.
std::expected<Memory, std::string> phase(quill::test::X11Probe& probe, const std::string& label,
                                         pid_t pid, std::uint32_t window, bool shown) {
  auto watch = quill::test::IdlePhase::start(label, pid);
  if (!watch) return std::unexpected(watch.error());
  Memory m = settled(pid);
  keep_mappings(label, pid, shown);
  if (auto why = watch->end(probe, window, shown, shown ? "shown" : "hidden"))
    return std::unexpected(*why);
  return m;
}

Figures measure_blank(quill::test::X11Probe& probe) {
  Figures f;
  Child c = spawn({quill::test::bench_program("QUILL_BENCH_BLANK", "quill_blank_web_view")}, {});
  std::uint32_t window = 0;
  if (c.pid > 0 && wait_line(c, "loaded")) window = probe.find("blank", c.pid);
  if (!window) {
    f.failure = "the blank web view did not load";
    end(c);
    return f;
  }
  auto shown = phase(probe, "the blank web view", c.pid, window, true);
  f.libraries = libraries_of(c.pid);
  if (shown) say(c, "hide");
  if (shown && !wait_line(c, "hidden")) shown = std::unexpected("the blank web view did not hide");
  auto hidden = shown ? phase(probe, "the blank web view", c.pid, window, false) : shown;
  if (!hidden) {
    f.failure = hidden.error();
    end(c);
    return f;
  }
  f.shown = *shown;
  f.hidden = *hidden;
  say(c, "quit");
  end(c);
  return f;
}

// With `webkit_tiers`, the web processes keep WebKit's own script tiers (QUILL_SCRIPT_TIERS).
Figures measure_program(quill::test::X11Probe& probe, bool webkit_tiers = false) {
  Figures f;
  quill::test::TempDir home;
  Child c = spawn({quill::test::bench_program("QUILL_BENCH_QUILL", "../quill")}, home.path(),
                  webkit_tiers);
  if (c.pid <= 0) {
    f.failure = "the program did not start";
    return f;
  }
  auto log_path = home.path() / "state" / "com.larkwell.quill" / "larkwell.log";
  bool painted = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !painted && std::chrono::steady_clock::now() < until;) {
    std::ifstream in(log_path);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    painted = log.find("perf: launch_ui first_paint") != std::string::npos;
    if (!painted) std::this_thread::sleep_for(50ms);
  }
  std::uint32_t main = 0;
  if (painted) {
    for (int i = 0; i < 100 && !main; ++i, std::this_thread::sleep_for(100ms))
      main = probe.find("Quill", c.pid);
  }
  if (!main) {
    f.failure = std::string("the program's main window did not show (first paint: ") +
                (painted ? "yes" : "no") + ")";
    end(c);
    return f;
  }
  // The voice bar's window is built a second after the main window shows.
  std::this_thread::sleep_for(2s);
  auto shown = phase(probe, "quill", c.pid, main, true);
  f.libraries = libraries_of(c.pid);
  if (shown && !quill::test::hide_main_window(probe, main, c.pid))
    shown = std::unexpected("the program's main window did not hide when closed");
  auto hidden = shown ? phase(probe, "quill", c.pid, main, false) : shown;
  if (!hidden) {
    f.failure = hidden.error();
    end(c);
    return f;
  }
  f.shown = *shown;
  f.hidden = *hidden;
  end(c);
  return f;
}

void BM_IdleMemoryAgainstBlankWebView(benchmark::State& state) {
  if (!quill::test::start_bench_desktop(state.range(0) != 0))
    return state.SkipWithError("no tray host");
  auto probe = quill::test::X11Probe::connect();
  if (!probe) return state.SkipWithError("no display");
  Figures base_sum, real_sum, webkit_sum;
  for (auto _ : state) {
    Figures base = measure_blank(*probe);
    Figures real = measure_program(*probe);
    // The program again at WebKit's script tiers: what the shipped tiers save, as counters.
    Figures webkit = measure_program(*probe, true);
    for (const auto* f : {&base, &real, &webkit}) {
      if (f->failure.empty()) continue;
      std::fprintf(stderr, "%s\n", f->failure.c_str());
      return state.SkipWithError(f->failure.c_str());
    }
    for (auto [sum, one] : {std::pair{&base_sum, &base}, std::pair{&real_sum, &real},
                            std::pair{&webkit_sum, &webkit}}) {
      for (auto [to, from] :
           {std::pair{&sum->shown, &one->shown}, std::pair{&sum->hidden, &one->hidden}}) {
        to->rss_kib += from->rss_kib;
        to->pss_kib += from->pss_kib;
        to->private_dirty_kib += from->private_dirty_kib;
      }
    }
    std::fprintf(stderr,
                 "  blank shown:%s\n  blank hidden:%s\n  quill shown:%s\n  quill hidden:%s\n"
                 "  only quill's main process maps %s\n",
                 breakdown(base.shown).c_str(), breakdown(base.hidden).c_str(),
                 breakdown(real.shown).c_str(), breakdown(real.hidden).c_str(),
                 own_libraries(real.libraries, base.libraries).c_str());
  }
  const double n = static_cast<double>(state.iterations());
  auto mib = [n](double kib) { return kib / 1024 / n; };
  state.counters["quill_shown_rss_mib"] = mib(real_sum.shown.rss_kib);
  state.counters["blank_shown_rss_mib"] = mib(base_sum.shown.rss_kib);
  state.counters["quill_shown_pss_mib"] = mib(real_sum.shown.pss_kib);
  state.counters["blank_shown_pss_mib"] = mib(base_sum.shown.pss_kib);
  state.counters["quill_hidden_rss_mib"] = mib(real_sum.hidden.rss_kib);
  state.counters["blank_hidden_rss_mib"] = mib(base_sum.hidden.rss_kib);
  state.counters["quill_hidden_pss_mib"] = mib(real_sum.hidden.pss_kib);
  state.counters["blank_hidden_pss_mib"] = mib(base_sum.hidden.pss_kib);
  state.counters["quill_shown_private_dirty_mib"] = mib(real_sum.shown.private_dirty_kib);
  state.counters["blank_shown_private_dirty_mib"] = mib(base_sum.shown.private_dirty_kib);
  state.counters["quill_hidden_private_dirty_mib"] = mib(real_sum.hidden.private_dirty_kib);
  state.counters["blank_hidden_private_dirty_mib"] = mib(base_sum.hidden.private_dirty_kib);
  state.counters["quill_webkit_tiers_shown_rss_mib"] = mib(webkit_sum.shown.rss_kib);
  state.counters["quill_webkit_tiers_hidden_rss_mib"] = mib(webkit_sum.hidden.rss_kib);
  state.counters["quill_webkit_tiers_shown_pss_mib"] = mib(webkit_sum.shown.pss_kib);
  state.counters["quill_webkit_tiers_hidden_pss_mib"] = mib(webkit_sum.hidden.pss_kib);
  // Each figure is reported, so the report names every one past its goal. Only RSS has a goal.
  using quill::test::report_ratio;
  const auto rss_shown =
      report_ratio(state, "rss_ratio_shown", "idle RSS shown", mib(real_sum.shown.rss_kib),
                   mib(base_sum.shown.rss_kib), MEMORY_GOAL);
  const auto rss_hidden =
      report_ratio(state, "rss_ratio_hidden", "idle RSS hidden", mib(real_sum.hidden.rss_kib),
                   mib(base_sum.hidden.rss_kib), MEMORY_GOAL);
  const auto dirty_shown =
      report_ratio(state, "private_dirty_ratio_shown", "idle private dirty shown",
                   mib(real_sum.shown.private_dirty_kib), mib(base_sum.shown.private_dirty_kib));
  const auto dirty_hidden =
      report_ratio(state, "private_dirty_ratio_hidden", "idle private dirty hidden",
                   mib(real_sum.hidden.private_dirty_kib), mib(base_sum.hidden.private_dirty_kib));
  const auto pss_shown = report_ratio(state, "pss_ratio_shown", "idle PSS shown",
                                      mib(real_sum.shown.pss_kib), mib(base_sum.shown.pss_kib));
  const auto pss_hidden = report_ratio(state, "pss_ratio_hidden", "idle PSS hidden",
                                       mib(real_sum.hidden.pss_kib), mib(base_sum.hidden.pss_kib));
  auto line = [&](const char* what, double quill, double blank, std::optional<double> ratio) {
    char out[96];
    std::snprintf(out, sizeof out, "%s %.0f / %.0f (%.2fx)", what, mib(quill), mib(blank),
                  ratio.value_or(NAN));
    return std::string(out);
  };
  std::fprintf(stderr,
               "idle memory with%s a tray host, MiB (program / blank web view): shown %s, %s, %s; "
               "hidden %s, %s, %s; RSS goal %.2fx\n",
               state.range(0) ? "" : "out",
               line("RSS", real_sum.shown.rss_kib, base_sum.shown.rss_kib, rss_shown).c_str(),
               line("private dirty", real_sum.shown.private_dirty_kib,
                    base_sum.shown.private_dirty_kib, dirty_shown)
                   .c_str(),
               line("PSS", real_sum.shown.pss_kib, base_sum.shown.pss_kib, pss_shown).c_str(),
               line("RSS", real_sum.hidden.rss_kib, base_sum.hidden.rss_kib, rss_hidden).c_str(),
               line("private dirty", real_sum.hidden.private_dirty_kib,
                    base_sum.hidden.private_dirty_kib, dirty_hidden)
                   .c_str(),
               line("PSS", real_sum.hidden.pss_kib, base_sum.hidden.pss_kib, pss_hidden).c_str(),
               MEMORY_GOAL);
  std::fprintf(
      stderr,
      "  at WebKit's script tiers, MiB: shown RSS %.0f, PSS %.0f; hidden RSS %.0f, PSS %.0f\n",
      mib(webkit_sum.shown.rss_kib), mib(webkit_sum.shown.pss_kib), mib(webkit_sum.hidden.rss_kib),
      mib(webkit_sum.hidden.pss_kib));
}
BENCHMARK(BM_IdleMemoryAgainstBlankWebView)
    ->ArgName("tray_host")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  return quill::test::run_benchmarks_on_desktop(argc, argv) ? 0 : 1;
}
