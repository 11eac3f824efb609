// The three read-only meeting tools and the small helpers they share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/gate.h"

namespace quill::mcp {

ToolResult list_meetings(sql::Connection& db, const Json& args);
ToolResult search_meetings(sql::Connection& db, const Json& args);
ToolResult get_meeting(sql::Connection& db, const Json& args);

// RFC 3339 in the computer's time zone ("2025-03-04T09:30:00.250+01:00"), or null when the
// instant is outside the calendar's range.
Json local_time_text(std::int64_t ms);

// Local midnight starting the day `text` (YYYY-MM-DD) plus `extra_days` days, in ms.
std::expected<std::int64_t, std::string> day_start_ms(std::string_view text, int extra_days);

// A short piece of `text` around the first case-insensitive hit of `needle` (already
// lower-cased), with "…" where it was cut; none when there is no hit.
std::optional<std::string> snippet(std::string_view text, std::string_view needle);

inline constexpr std::size_t TRANSCRIPT_LIMIT = 20000;

struct Transcript {
  std::string text;
  bool cut = false;
};
Transcript transcript_text(const std::vector<std::string>& lines);

namespace args {
// A JSON integer (no fraction, no exponent) that fits in 64 signed bits.
std::optional<std::int64_t> whole_number(const Json& v);
// "limit": absent/null gives `fallback`, a valid value above `maximum` gives `maximum`.
std::expected<std::int64_t, std::string> limit(const Json& args, std::int64_t fallback,
                                               std::int64_t maximum);
// An optional text argument; "{name} must be text." for anything but a string or null.
std::expected<std::optional<std::string>, std::string> text(const Json& args,
                                                            std::string_view name);
const Json* find(const Json& args, std::string_view name);
}  // namespace args

}  // namespace quill::mcp
