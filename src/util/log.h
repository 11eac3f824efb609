// Logging registry over spdlog.
//
// Every module asks for its logger by name; all loggers share one process-wide sink list that
// can be replaced at any time (the log file is only known after start-up has begun), so a logger
// created early still writes to the sinks installed later. spdlog's default logger (what the free
// functions such as spdlog::info write to) is the "larkwell_desktop" logger of this registry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace quill::util {

// Chooses the level of one logger from its target name ("larkwell_desktop::notes").
using LogThreshold = std::function<spdlog::level::level_enum(std::string_view target)>;

// A message as every sink writes it: one line of valid UTF-8 text. ASCII controls become "\n",
// "\r", "\t" or "\u001b"; C1 controls, line and paragraph separators and bidirectional
// overrides "\u0085"-style escapes; bytes that are not UTF-8 "\xff". Backslashes stay as they are
// (nothing can end a line with one). Applied to every line by the registry's sink, so outside
// text (links, file names, window titles, device names, server messages) can't forge a line.
std::string escape_log_text(std::string_view text);

// The target name of a module: "larkwell_desktop::<module>", or the module itself when it already
// contains "::" or starts with "larkwell".
std::string log_target(std::string_view module);

// The logger of a module, created once and shared by every caller (thread-safe).
std::shared_ptr<spdlog::logger> logger(std::string_view module);

// Replaces the sinks of all present and future loggers and sets each logger's level through
// `threshold` (null: info for everyone). Before the first call the log goes to standard error,
// coloured, at info level.
void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, LogThreshold threshold);

// Whether a line at `lvl` from `module` would be written.
bool log_enabled(std::string_view module, spdlog::level::level_enum lvl);

// Flushes every installed sink.
void flush_logs();

// Test helper: while alive, every log line of every logger is captured (formatted as
// "%l %n %v": level, target, message) instead of going to the installed sinks. The previous sinks
// and threshold come back when it is destroyed.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum min_level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line contains `needle`.
  bool contains(std::string_view needle) const;
  // Number of captured lines containing `needle`.
  std::size_t count(std::string_view needle) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quill::util
