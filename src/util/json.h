// JSON helpers over nlohmann ordered_json (keys keep insertion order; pretty print uses two
// spaces) and the strict record reader, which refuses duplicate and missing fields with the same
// error texts everywhere: "duplicate field `x`", "missing field `x`",
// "invalid type: string \"5\", expected u64", "invalid value: integer `-1`, expected u64".
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quill::util {

using Json = nlohmann::ordered_json;

std::string to_pretty(const Json& value);   // two-space indentation
std::string to_compact(const Json& value);  // no whitespace at all
// Invalid UTF-8 inside strings is replaced by U+FFFD instead of failing.

// Parses leniently: `fallback` for anything that is not valid JSON.
Json parse_or(std::string_view text, Json fallback);

// Parses any JSON value, refusing a key repeated in any object at any depth
// ("duplicate field `key`"). A syntax error gives the parser's message with line and column.
std::expected<Json, std::string> parse_strict(std::string_view text);

// How a found value is named inside the type errors: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

std::expected<std::int64_t, std::string> json_to_signed(const Json& v, std::int64_t lo,
                                                        std::int64_t hi, std::string_view name);
std::expected<std::uint64_t, std::string> json_to_unsigned(const Json& v, std::uint64_t hi,
                                                           std::string_view name);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  return "integer";
}
}  // namespace detail

// Converts one value with the reader's rules. Supported: std::string ("a string"), bool
// ("a boolean"), the fixed-size integers (by range: "i64", "u32", ...), double ("f64"; integers
// accepted), Json (anything), and std::vector of any of these ("a sequence").
template <class T>
std::expected<T, std::string> value_as(const Json& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.template get<bool>();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = detail::json_to_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                    detail::int_name<T>());
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = detail::json_to_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.template get<double>();
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = value_as<typename T::value_type>(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "value_as: unsupported type");
  }
}

// One JSON object read field by field. Built by parse_strict_object() or, for a nested record,
// by from_json() on a value that came out of parse_strict() (that is where duplicates are
// refused). Keys are matched exactly; keys nobody asks for are ignored.
class StrictObject {
 public:
  // Fails with "invalid type: ..., expected {expected}" when `value` is not an object.
  static std::expected<StrictObject, std::string> from_json(Json value,
                                                            std::string_view expected = "a map");
  // Like from_json(), but also takes the record's array form: its values in the order of
  // `fields` (see record_object()).
  static std::expected<StrictObject, std::string> from_record(
      Json value, std::span<const std::string_view> fields, std::string_view expected);

  // Present, even when null.
  bool has(std::string_view field) const;
  // The raw value, or nullptr when absent.
  const Json* find(std::string_view field) const;

  // "missing field `{field}`" when absent (null counts as present and then fails the type
  // check, except for Json).
  template <class T>
  std::expected<T, std::string> require(std::string_view field) const {
    const Json* v = find(field);
    if (!v) return std::unexpected(missing_field(field));
    return value_as<T>(*v);
  }

  // Absent or null give nullopt; anything else must convert.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view field) const {
    const Json* v = find(field);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = value_as<T>(*v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }

  // Absent gives `fallback`; null is a type error (for lists read as empty when missing).
  template <class T>
  std::expected<T, std::string> or_default(std::string_view field, T fallback) const {
    const Json* v = find(field);
    if (!v) return fallback;
    return value_as<T>(*v);
  }

  const Json& json() const { return value_; }
  static std::string missing_field(std::string_view field);
  static std::string duplicate_field(std::string_view field);

 private:
  explicit StrictObject(Json value) : value_(std::move(value)) {}
  Json value_;
};

// A record written as a JSON array of its values, in the order of `fields`, turned into the
// object form; an object is given back unchanged. Every field must have its value: another count
// is "invalid length {n}, expected {expected} with {k} elements", and anything but an object or
// array "invalid type: ..., expected {expected}".
std::expected<Json, std::string> record_object(Json value, std::span<const std::string_view> fields,
                                               std::string_view expected);

// parse_strict() followed by from_json().
std::expected<StrictObject, std::string> parse_strict_object(std::string_view text,
                                                             std::string_view expected = "a map");

}  // namespace quill::util
