/*
 * Turns a name and its typed fields into one text line and writes it to the "perf" logger; emit
 * tests the level first, so a disabled log costs no formatting.
 */
#include "engine/perf_line.h"

#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "util/log.h"

namespace quill::engine::perf {

std::string format_line(std::string_view name, const std::vector<PerfField>& fields) {
  std::string line = fmt::format("perf: {}", name);
  for (const auto& [key, value] : fields) {
    if (const auto* d = std::get_if<std::chrono::nanoseconds>(&value)) {
      // Fractions of a millisecond survive: 1,540,000 ns prints as 1.5.
      fmt::format_to(std::back_inserter(line), " {}={:.1f}", key,
                     std::chrono::duration<double, std::milli>(*d).count());
    } else if (const auto* b = std::get_if<bool>(&value)) {
      fmt::format_to(std::back_inserter(line), " {}={}", key, *b ? "true" : "false");
    } else {
      // Only std::uint64_t is left here; a fourth alternative in PerfValue would make this
      // std::get throw.
      fmt::format_to(std::back_inserter(line), " {}={}", key, std::get<std::uint64_t>(value));
    }
  }
  return line;
}

void emit(std::string_view name, const std::vector<PerfField>& fields) {
  if (!util::log_enabled("perf", spdlog::level::info)) return;
  util::logger("perf")->info(format_line(name, fields));
}

}  // namespace quill::engine::perf
