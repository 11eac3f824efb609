/*
 * Measures how long parts of the program take and what it costs while idle, and hands the figures
 * to emit as named records. Marks for the last stop and the last hotkey are process-wide, each
 * behind its own mutex, so one thread can set a mark and another measure from it. Phases times the
 * steps of one scope, and IdleProbe compares processor use between two samples.
 */
#include "util/perf.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include "util/log.h"
#include "util/thread.h"

namespace quill::perf {
namespace {

// Holds the note and time of the latest stop only: a new stop replaces the old one, and nothing
// clears it.
struct StopMark {
  std::mutex mutex;
  std::optional<std::pair<std::int64_t, Instant>> mark;
};
StopMark& stop_mark() {
  static StopMark m;
  return m;
}

struct HotkeyMark {
  std::mutex mutex;
  std::optional<Instant> mark;
};
HotkeyMark& hotkey_mark() {
  static HotkeyMark m;
  return m;
}

Duration since(Instant t) { return std::chrono::steady_clock::now() - t; }

}  // namespace

// The first call fixes the instant, so it has to come early in start-up for later figures to count
// from launch.
Instant launch_instant() {
  static const Instant launch = std::chrono::steady_clock::now();
  return launch;
}

void since_launch(std::string_view name) { emit(name, {{"t_ms", since(launch_instant())}}); }

void mark_stop(std::int64_t note_id) {
  auto& m = stop_mark();
  std::lock_guard lock(m.mutex);
  m.mark = std::pair{note_id, std::chrono::steady_clock::now()};
}

void note_stage(std::string_view name) {
  // The time is computed under the lock but emitted after it is released, so a slow emit doesn't
  // hold up mark_stop.
  std::optional<Duration> elapsed;
  {
    auto& m = stop_mark();
    std::lock_guard lock(m.mutex);
    if (m.mark) elapsed = since(m.mark->second);
  }
  if (elapsed) {
    emit(name, {{"since_stop_ms", *elapsed}});
  } else {
    emit(name);
  }
}

void note_updated(std::int64_t note_id) {
  std::optional<Duration> elapsed;
  {
    auto& m = stop_mark();
    std::lock_guard lock(m.mutex);
    // Only the note that was stopped gets a time: after a stop of note 7, an update of note 8 is
    // emitted without one.
    if (m.mark && m.mark->first == note_id) elapsed = since(m.mark->second);
  }
  if (elapsed) {
    emit("notes_updated", {{"since_stop_ms", *elapsed}});
  } else {
    emit("notes_updated");
  }
}

void mark_hotkey() {
  auto& m = hotkey_mark();
  std::lock_guard lock(m.mutex);
  m.mark = std::chrono::steady_clock::now();
}

std::optional<Duration> since_hotkey() {
  auto& m = hotkey_mark();
  std::lock_guard lock(m.mutex);
  if (!m.mark) return std::nullopt;
  return since(*m.mark);
}

// lap_ copies start_, so start_ must be declared before it in the class.
Phases::Phases(std::string name)
    : name_(std::move(name)), start_(std::chrono::steady_clock::now()), lap_(start_) {}

// The record goes out when the scope ends. With marks at 30 and 50 ms and the end at 60 ms, it
// holds laps of 30 and 20 and a total of 60.
Phases::~Phases() {
  marks_.emplace_back("total", since(start_));
  emit(name_, marks_);
}

void Phases::mark(std::string key) {
  // One clock reading ends this lap and starts the next, so no time falls between them.
  const auto now = std::chrono::steady_clock::now();
  marks_.emplace_back(std::move(key), Duration(now - lap_));
  lap_ = now;
}

void Phases::count(std::string key, std::uint64_t n) { marks_.emplace_back(std::move(key), n); }

std::optional<std::uint64_t> resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0, rss_pages = 0;
  if (!(statm >> size_pages >> rss_pages)) return std::nullopt;
  return rss_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::optional<IdleSample> IdleProbe::sample() {
  // Resident memory from statm, processor ticks from stat; both only for this process.
  const auto rss = resident_bytes();
  if (!rss) return std::nullopt;
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so the last ")" is the one that
  // ends it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping ") " makes f[0] field 3, so field n is f[n - 3]: utime is f[11] and starttime f[19].
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // After the command name: state is field 3, utime 14, stime 15, starttime 22 (1-based).
  if (f.size() < 20) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double cpu_s = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  const double start_s = std::stod(f[19]) / ticks;
  timespec up{};
  // starttime counts from boot, so the current time must be on the boot clock too.
  clock_gettime(CLOCK_BOOTTIME, &up);
  const double wall_s = static_cast<double>(up.tv_sec) + static_cast<double>(up.tv_nsec) / 1e9;

  // The first sample averages over the life of the process: 2 s of processor time in 100 s gives
  // 2%, stored as 20. Later ones cover the time since the previous sample.
  const auto [cpu0, wall0] = last_.value_or(std::pair{0.0, start_s});
  last_ = std::pair{cpu_s, wall_s};
  const double dt = wall_s - wall0;
  double pct = dt > 0 ? (cpu_s - cpu0) / dt * 100.0 : 0.0;
  // Converting a negative double to an unsigned integer is undefined, so it stops at zero.
  if (pct < 0) pct = 0;

  IdleSample s;
  s.rss_mb = *rss / 1'048'576;
  s.cpu_pct_x10 = static_cast<std::uint64_t>(pct * 10.0);
  return s;
}

bool start_idle_sampler() {
  if (std::getenv("QUILL_PERF_IDLE") == nullptr) return false;
  auto thread = util::spawn_thread("perf-idle", 0, [] {
    // Lives as long as the thread, so each sample has the previous one to compare with.
    IdleProbe probe;
    for (;;) {
      if (auto s = probe.sample()) {
        emit("idle", {{"rss_mb", s->rss_mb}, {"cpu_pct_x10", s->cpu_pct_x10}});
      }
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
  });
  if (!thread) return false;
  // The loop has no exit, so a join would never return.
  thread->detach();
  return true;
}

}  // namespace quill::perf
