#include "util/log.h"

#include <map>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "util/text.h"
#include "util/utf8.h"

namespace quill::util {
namespace {

using SinkList = std::vector<spdlog::sink_ptr>;

// Characters that end or reorder a line for the programs that show the log: the C1 controls,
// the line and paragraph separators, and the bidirectional overrides and isolates.
bool breaks_a_line(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Every logger has this one sink, which forwards to the current process-wide list. Replacing the
// list is then a pointer swap instead of editing each logger's sink vector, which spdlog does not
// allow while another thread logs. It is also the one place every line passes, so it is where a
// message becomes one line of text, whatever outside text its call site put in.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    auto sinks = current();
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string escaped;
    const spdlog::details::log_msg* out = &msg;
    spdlog::details::log_msg copy;
    if (needs_escaping(payload)) {
      escaped = escape_log_text(payload);
      copy = msg;
      copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
      out = &copy;
    }
    for (auto& s : *sinks) {
      if (s->should_log(out->level)) s->log(*out);
    }
  }
  void flush() override {
    auto sinks = current();
    for (auto& s : *sinks) s->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::shared_ptr<const SinkList> current() const {
    std::lock_guard lock(mutex_);
    return sinks_;
  }
  void replace(std::shared_ptr<const SinkList> sinks) {
    std::lock_guard lock(mutex_);
    sinks_ = std::move(sinks);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const SinkList> sinks_;

  // Plain printable ASCII, the common case, is passed on as it is.
  static bool needs_escaping(std::string_view text) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f) return true;
    }
    return false;
  }
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>();
  std::shared_ptr<const SinkList> sinks;
  LogThreshold threshold;

  Registry() {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    sinks = std::make_shared<const SinkList>(SinkList{console});
    dispatch->replace(sinks);
  }

  spdlog::level::level_enum level_for(std::string_view target) const {
    if (!threshold) return spdlog::level::info;
    try {
      return threshold(target);
    } catch (...) {
      return spdlog::level::info;
    }
  }
};

// The target of spdlog's default logger, which the free functions (spdlog::info, ...) write to.
constexpr std::string_view ROOT_TARGET = "larkwell_desktop";

std::shared_ptr<spdlog::logger> make_logger_locked(Registry& r, const std::string& name) {
  auto log = std::make_shared<spdlog::logger>(name, r.dispatch);
  log->set_level(r.level_for(name));
  r.loggers.emplace(name, log);
  return log;
}

Registry& registry() {
  // Leaked on purpose: threads still logging during static destruction must find it alive.
  static Registry* r = [] {
    auto* made = new Registry();
    // A bare spdlog call would otherwise write to standard output in spdlog's own format, past
    // the installed sinks and the level rule: it goes through the root target instead.
    std::lock_guard lock(made->mutex);
    spdlog::set_default_logger(make_logger_locked(*made, std::string(ROOT_TARGET)));
    return made;
  }();
  return *r;
}

// Set before main, so that no line logged before the first logger() call escapes either.
[[maybe_unused]] const Registry& EARLY = registry();

void install_locked(Registry& r, std::shared_ptr<const SinkList> sinks, LogThreshold threshold) {
  r.sinks = std::move(sinks);
  r.threshold = std::move(threshold);
  r.dispatch->replace(r.sinks);
  for (auto& [name, log] : r.loggers) log->set_level(r.level_for(name));
}

// Keeps each line as "%l %n %v" in memory.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink() {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(
        "%l %n %v", spdlog::pattern_time_type::local, std::string()));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    lines_.emplace_back(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      out += control_escape(c);
      text.remove_prefix(1);
      continue;
    }
    char32_t code = 0;
    const std::size_t n = utf8_sequence(text, code);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      text.remove_prefix(1);
    } else {
      if (breaks_a_line(code))
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code));
      else
        out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string log_target(std::string_view module) {
  if (module.find("::") != std::string_view::npos || module.starts_with("larkwell"))
    return std::string(module);
  return "larkwell_desktop::" + std::string(module);
}

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  auto name = log_target(module);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  return make_logger_locked(r, name);
}

void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, LogThreshold threshold) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  install_locked(r, std::make_shared<const SinkList>(std::move(sinks)), std::move(threshold));
}

bool log_enabled(std::string_view module, spdlog::level::level_enum lvl) {
  return logger(module)->should_log(lvl);
}

void flush_logs() { registry().dispatch->flush(); }

struct LogCapture::State {
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::shared_ptr<const SinkList> previous_sinks;
  LogThreshold previous_threshold;
};

LogCapture::LogCapture(spdlog::level::level_enum min_level) : state_(std::make_shared<State>()) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  state_->previous_sinks = r.sinks;
  state_->previous_threshold = r.threshold;
  install_locked(r, std::make_shared<const SinkList>(SinkList{state_->sink}),
                 [min_level](std::string_view) { return min_level; });
}

LogCapture::~LogCapture() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  install_locked(r, std::move(state_->previous_sinks), std::move(state_->previous_threshold));
}

std::vector<std::string> LogCapture::lines() const { return state_->sink->lines(); }

bool LogCapture::contains(std::string_view needle) const { return count(needle) > 0; }

std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() { state_->sink->clear(); }

}  // namespace quill::util
