// Performance lines of the speech engine: "perf: {name} key=value ...", at info level on the
// "perf" target, in the same form as the application's own performance lines (durations as
// milliseconds with one decimal). The engine sits below the application core, so it writes them
// itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quill::engine::perf {

using PerfValue = std::variant<std::chrono::nanoseconds, std::uint64_t, bool>;
using PerfField = std::pair<std::string, PerfValue>;

std::string format_line(std::string_view name, const std::vector<PerfField>& fields);
void emit(std::string_view name, const std::vector<PerfField>& fields);

}  // namespace quill::engine::perf
