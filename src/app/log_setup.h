#pragma once

#include <spdlog/common.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::app {

// Rotation happens at start only, for a file strictly larger than this.
inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 5'242'880;
inline constexpr const char* LOG_FILE_NAME = "larkwell.log";
inline constexpr const char* LOG_FILE_OLD_NAME = "larkwell.log.1";

// What the log set-up reads from the process; tests fill it in by hand.
struct LogEnv {
  std::optional<std::string> home;            // HOME
  std::optional<std::string> xdg_state_home;  // XDG_STATE_HOME
  std::optional<std::string> no_color;        // NO_COLOR
  std::string bundle_id;
  std::FILE* out = stdout;
  std::FILE* err = stderr;

  static LogEnv from_process();
};

// The folder the log lives in, or nothing when there is no home folder to put it in.
std::optional<std::filesystem::path> log_folder(const LogEnv& env);

struct OpenedLog {
  std::optional<std::filesystem::path> file;  // set when the log goes to the file
  std::vector<spdlog::sink_ptr> sinks;        // exactly one sink
};

// Rotates and opens the log file, falling back to `env.out` (with "log file not opened: {}" on
// `env.err`) when that fails. Makes the log folder private whenever HOME is set.
OpenedLog open_log(const LogEnv& env);

// The level from which records of a log target are written: info for everything except the
// ONNX Runtime binding's targets, which start at warning.
spdlog::level::level_enum log_filter(std::string_view target);

// Opens the log and installs it as the process-wide sink of every logger.
void install_log(const LogEnv& env);

}  // namespace quill::app
