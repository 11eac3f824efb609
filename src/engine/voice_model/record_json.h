// A JSON reader for the records of the models folder. Unlike a plain DOM it keeps repeated keys,
// so a record can refuse a field given twice while a map lets the later member win, and a record
// can be written as an object or as an array of its values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quill::engine::voice_model::json {

struct Member;

struct Value {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;  // string value, or the number as written for floats
  std::vector<Value> items;
  std::vector<Member> members;  // repeated keys kept, in order
};

struct Member {
  std::string key;
  Value value;
};

// One document; only white space may follow it. Syntax errors carry the parser's position;
// nesting deeper than util::MAX_JSON_DEPTH and NUL bytes are refused.
std::expected<Value, std::string> parse(std::string_view text);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence".
std::string describe(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);

std::expected<std::string, std::string> as_string(const Value& v);
std::expected<std::uint64_t, std::string> as_u64(const Value& v);

// The fields of one record, given as an object (unknown keys skipped, a known key twice is
// "duplicate field `k`", a missing one "missing field `k`") or as an array of exactly
// `names.size()` values in order. Returns pointers into `v`, one per name.
std::expected<std::vector<const Value*>, std::string> record_fields(
    const Value& v, std::string_view record_name, const std::vector<std::string_view>& names);

}  // namespace quill::engine::voice_model::json
