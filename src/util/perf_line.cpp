#include "util/perf_line.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <iterator>

#include "util/log.h"

namespace quill::perf {
namespace {
constexpr std::string_view PERF_TARGET = "perf";
}  // namespace

std::string format_line(std::string_view name, const std::vector<Field>& fields) {
  std::string line = fmt::format("perf: {}", name);
  for (const auto& [key, value] : fields) {
    if (const auto* d = std::get_if<Duration>(&value)) {
      const auto ms = std::chrono::duration<double, std::milli>(*d).count();
      fmt::format_to(std::back_inserter(line), " {}={:.1f}", key, ms);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      fmt::format_to(std::back_inserter(line), " {}={}", key, *b ? "true" : "false");
    } else {
      fmt::format_to(std::back_inserter(line), " {}={}", key, std::get<std::uint64_t>(value));
    }
  }
  return line;
}

void emit(std::string_view name, const std::vector<Field>& fields) {
  if (!util::log_enabled(PERF_TARGET, spdlog::level::info)) return;
  util::logger(PERF_TARGET)->info(format_line(name, fields));
}

void net_connect(Duration connect_time, bool ok) {
  emit("net_connect", {{"connect_ms", connect_time}, {"ok", std::uint64_t{ok ? 1u : 0u}}});
}

}  // namespace quill::perf
