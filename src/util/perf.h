#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/perf_line.h"

// The timers of the performance lines (the line itself is util/perf_line.h's). They sit in util
// because capture, dictation, the engine and the AI notes time their work with them too.
namespace quill::perf {

using Instant = std::chrono::steady_clock::time_point;

// The launch clock: set the first time it is used and never changed.
Instant launch_instant();
void since_launch(std::string_view name);

// The meeting-stop mark: set at every stop, never cleared.
void mark_stop(std::int64_t note_id);
void note_stage(std::string_view name);
void note_updated(std::int64_t note_id);

// The dictation-key mark, set when the dictation key goes down.
void mark_hotkey();
std::optional<Duration> since_hotkey();

// A timer for the phases of one piece of work; writes its line (marks and "total") when it
// goes away, whichever way the work ends.
class Phases {
 public:
  explicit Phases(std::string name);
  ~Phases();
  Phases(const Phases&) = delete;
  Phases& operator=(const Phases&) = delete;

  // Records the time since the previous mark (or the start) under `key`.
  void mark(std::string key);
  // Appends a plain count; the lap clock keeps running.
  void count(std::string key, std::uint64_t n);

 private:
  std::string name_;
  Instant start_;
  Instant lap_;
  std::vector<Field> marks_;
};

// The resident memory of this process in bytes (from /proc/self/statm), or nothing when it
// can't be read. Reads only this process's entry.
std::optional<std::uint64_t> resident_bytes();

// One idle sample of this process, or nothing when it can't be read.
struct IdleSample {
  std::uint64_t rss_mb = 0;
  std::uint64_t cpu_pct_x10 = 0;
};

// Reads /proc for the process: resident memory and processor use since the previous call
// (the first call measures from the process start).
class IdleProbe {
 public:
  std::optional<IdleSample> sample();

 private:
  std::optional<std::pair<double, double>> last_;  // (cpu seconds, wall seconds)
};

// Starts the idle sampler thread when QUILL_PERF_IDLE is set (even to an empty value);
// returns whether it started.
bool start_idle_sampler();

}  // namespace quill::perf
