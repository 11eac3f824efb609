/*
 * Writes JSON text, parses it leniently or strictly, and turns parsed values into typed results or
 * error texts. Strict parsing drives StrictSax through nlohmann's SAX interface, which builds the
 * tree itself so that it can stop at a repeated key. StrictObject then wraps the resulting object,
 * and its field readers reach the integer converters here through value_as(). Failures travel back
 * as std::expected strings, and the type errors share describe_unexpected() for naming the found
 * value.
 */
#include "util/json.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace quill::util {

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parse_or(std::string_view text, Json fallback) {
  // With exceptions off, malformed or empty text gives a discarded value rather than throwing, so
  // it must be checked before use.
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

namespace {

// Builds the value like nlohmann's own DOM parser, but stops at the first key that an object
// already holds.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictSax(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    // The empty object goes into the tree first, and its members are then added in place through
    // the pointer on the stack.
    Json* obj = place(Json::object());
    stack_.push_back(obj);
    return true;
  }
  bool key(string_t& k) {
    Json& obj = *stack_.back();
    // Looks at the innermost open object alone, so sibling or nested objects may reuse the key.
    // Returning false ends the parse.
    if (obj.contains(k)) {
      error_ = StrictObject::duplicate_field(k);
      return false;
    }
    // Kept until place() receives the value that follows; a container value uses it up before its
    // own first key arrives.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* arr = place(Json::array());
    stack_.push_back(arr);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the position and reason.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    error_ = std::move(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // Puts `v` at the root, at the end of the innermost open array, or under pending_key_ in the
  // innermost open object, and returns where it now lives.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // key() has already refused a repeat, so this emplace inserts.
    auto [it, inserted] = parent.emplace(std::move(pending_key_), std::move(v));
    (void)inserted;
    return &it.value();
  }

  Json& root_;
  // The open containers, outermost first. Adding to a parent may move its earlier children in
  // memory, but those are closed and off the stack by then, so the pointers kept here stay valid.
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::string error_;
};

std::string float_text(double d) {
  if (!std::isfinite(d)) return fmt::format("{}", d);
  // Whole numbers keep a ".0" so 61000.0 does not read like the integer 61000.
  if (d == std::trunc(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  // Fractions such as 1.5, and values from 1e16 up, which fmt writes with an exponent, already
  // look like floats.
  return fmt::format("{}", d);
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  // `strict` refuses anything but whitespace after the value, as in `{} x`.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok) {
    if (sax.error().empty()) return std::unexpected(std::string("invalid JSON"));
    return std::unexpected(sax.error());
  }
  return root;
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string:
      // Dumping quotes and escapes the text, and the replace handler keeps invalid UTF-8 from
      // throwing while an error is being described.
      return "string " + Json(v).dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected);
}

namespace detail {

std::expected<std::int64_t, std::string> json_to_signed(const Json& v, std::int64_t lo,
                                                        std::int64_t hi, std::string_view name) {
  // Unsigned goes first because is_number_integer() is true for unsigned values too. Read as
  // int64, 9223372036854775808 would wrap to a negative; here it exceeds `hi` and is refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return std::unexpected(invalid_value(v, name));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return std::unexpected(invalid_value(v, name));
    return i;
  }
  return std::unexpected(invalid_type(v, name));
}

std::expected<std::uint64_t, std::string> json_to_unsigned(const Json& v, std::uint64_t hi,
                                                           std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > hi) return std::unexpected(invalid_value(v, name));
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 18446744073709551615 and pass when `hi`
    // is the u64 maximum.
    if (i < 0 || static_cast<std::uint64_t>(i) > hi) return std::unexpected(invalid_value(v, name));
    return static_cast<std::uint64_t>(i);
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace detail

std::expected<StrictObject, std::string> StrictObject::from_json(Json value,
                                                                 std::string_view expected) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, expected));
  return StrictObject(std::move(value));
}

std::expected<Json, std::string> record_object(Json value, std::span<const std::string_view> fields,
                                               std::string_view expected) {
  if (value.is_object()) return value;
  if (!value.is_array()) return std::unexpected(invalid_type(value, expected));
  // A null element counts towards the length, so a record without a value for some field still has
  // to spell out the null.
  if (value.size() != fields.size())
    return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                       value.size(), expected, fields.size()));
  Json object = Json::object();
  for (std::size_t i = 0; i < value.size(); ++i)
    object.emplace(std::string(fields[i]), std::move(value[i]));
  return object;
}

std::expected<StrictObject, std::string> StrictObject::from_record(
    Json value, std::span<const std::string_view> fields, std::string_view expected) {
  // An object comes through without a check of its keys; a missing one shows up when require()
  // asks for it.
  auto object = record_object(std::move(value), fields, expected);
  if (!object) return std::unexpected(object.error());
  return StrictObject(std::move(*object));
}

bool StrictObject::has(std::string_view field) const { return find(field) != nullptr; }

const Json* StrictObject::find(std::string_view field) const {
  auto it = value_.find(std::string(field));
  if (it == value_.end()) return nullptr;
  // Points into value_, so it must not be used after this object is gone.
  return &it.value();
}

std::string StrictObject::missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string StrictObject::duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::expected<StrictObject, std::string> parse_strict_object(std::string_view text,
                                                             std::string_view expected) {
  // A syntax error or a repeated key is reported before the root's type is looked at.
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return StrictObject::from_json(std::move(*parsed), expected);
}

}  // namespace quill::util
