// Performance lines: single info lines "perf: {name} key=value ..." on the "perf" log target.
// Every layer writes them through these two functions, so the line format lives in one place;
// the timers built on them (launch clock, phase timers, marks) are in util/perf.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quill::perf {

using Duration = std::chrono::nanoseconds;
// A duration prints as milliseconds with one decimal, a count as a plain integer, a flag as
// "true" or "false".
using Value = std::variant<Duration, std::uint64_t, bool>;
using Field = std::pair<std::string, Value>;

// The text of a performance line, without the log's own prefix.
std::string format_line(std::string_view name, const std::vector<Field>& fields);

// Writes one performance line at info level (target larkwell_desktop::perf); does nothing,
// not even formatting, when info lines are not recorded.
void emit(std::string_view name, const std::vector<Field>& fields = {});

// One "net_connect" line for a new connection attempt of the cloud client.
void net_connect(Duration connect_time, bool ok);

}  // namespace quill::perf
