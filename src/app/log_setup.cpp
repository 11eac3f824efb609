/*
 * Turns a snapshot of environment settings into the one sink that the process's loggers write to.
 * install_log asks open_log for that sink; open_log picks the folder, rotates and opens the file
 * there, and falls back to env.out when there is no folder or a step fails. Both kinds of sink get
 * the same line layout, and log_filter sets the level by target. The size is checked only while
 * opening, not as lines are written.
 */
#include "app/log_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <system_error>

#include "app/private_folder.h"
#include "quill/build_settings.h"
#include "util/log.h"

namespace quill::app {
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty comes back as an empty string, not as nullopt, so callers test
// for both.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Time in UTC, level, target, message; no thread, source file or line.
constexpr const char* LINE_PATTERN = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

std::unique_ptr<spdlog::formatter> line_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(LINE_PATTERN,
                                                     spdlog::pattern_time_type::utc);
}

// The file sink with every line flushed as it is written, so the file shows what happened up to
// the moment a process hangs or dies.
class LineFlushedFileSink final : public spdlog::sinks::sink {
 public:
  explicit LineFlushedFileSink(const fs::path& file)
      : file_(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string())) {}
  void log(const spdlog::details::log_msg& msg) override {
    file_->log(msg);
    file_->flush();
  }
  void flush() override { file_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  // The inner sink does the formatting, so the formatter has to end up there; this wrapper writes
  // no text itself.
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    file_->set_formatter(std::move(f));
  }

 private:
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file_;
};

// Rotates when needed and opens the file for appending; the error text of the first failure.
std::expected<fs::path, std::string> open_log_file(const fs::path& folder) {
  const fs::path file = folder / LOG_FILE_NAME;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // On a first start the file is missing, file_size sets `ec` and the rotation is skipped. A file
  // of 5'242'880 bytes stays; one byte more moves it.
  if (!ec && size > LOG_ROTATE_BYTES) {
    // The rename replaces an earlier old file, so at most one is kept.
    fs::rename(file, folder / LOG_FILE_OLD_NAME, ec);
    if (ec) return std::unexpected(ec.message());
  }
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // Opening once by hand gives a failure as errno text, where the spdlog sink would throw. It also
  // creates a new file with mode 0600; an existing file keeps its mode here.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ::close(fd);
  return file;
}

}  // namespace

LogEnv LogEnv::from_process() {
  LogEnv env;
  env.home = env_var("HOME");
  env.xdg_state_home = env_var("XDG_STATE_HOME");
  env.no_color = env_var("NO_COLOR");
  env.bundle_id = build::BUNDLE_ID;
  return env;
}

std::optional<fs::path> log_folder(const LogEnv& env) {
  // HOME is required even when XDG_STATE_HOME is set.
  if (!env.home) return std::nullopt;
  // A relative XDG_STATE_HOME such as "state" is ignored, as an empty one is, since it would
  // depend on the working directory.
  if (env.xdg_state_home && !env.xdg_state_home->empty() &&
      fs::path(*env.xdg_state_home).is_absolute()) {
    return fs::path(*env.xdg_state_home) / env.bundle_id;
  }
  return fs::path(*env.home) / ".local" / "state" / env.bundle_id;
}

OpenedLog open_log(const LogEnv& env) {
  OpenedLog opened;
  const auto folder = log_folder(env);
  if (folder) {
    auto file = open_log_file(*folder);
    if (file) {
      opened.file = *file;
    } else {
      std::fprintf(env.err, "log file not opened: %s\n", file.error().c_str());
      std::fflush(env.err);
    }
    // Runs after the open so that a file just created is covered too, and also when the open
    // failed.
    make_private(*folder);
  }
  if (opened.file) {
    opened.sinks.push_back(std::make_shared<LineFlushedFileSink>(*opened.file));
  } else {
    const bool colour = !(env.no_color && !env.no_color->empty());
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        env.out, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    opened.sinks.push_back(std::move(sink));
  }
  // A formatter has a single owner, so a new one is built for the sink.
  for (auto& sink : opened.sinks) sink->set_formatter(line_formatter());
  return opened;
}

spdlog::level::level_enum log_filter(std::string_view target) {
  for (std::string_view ort : {std::string_view("ort"), std::string_view("larkwell_desktop::ort")}) {
    // "ort::session" leaves "::session" after the prefix and matches; "ortho" leaves "ho" and
    // doesn't.
    if (target == ort || (target.starts_with(ort) && target.substr(ort.size()).starts_with("::"))) {
      return spdlog::level::warn;
    }
  }
  return spdlog::level::info;
}

void install_log(const LogEnv& env) {
  auto opened = open_log(env);
  util::install_log_sinks(std::move(opened.sinks), log_filter);
}

}  // namespace quill::app
