/*
 * Turns JSON text into a Value tree, then reads typed values and record fields out of it, with
 * failures returned as message strings. parse() feeds the text to a Builder, whose handlers place
 * each new value through slot(): at the root, at the end of the open array, or in the member that
 * key() has just added. The readers leave the finished tree unchanged; as_string and as_u64 hand
 * back copies, while record_fields hands back pointers that last only as long as the tree does.
 */
#include "engine/voice_model/record_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.h"

namespace quill::engine::voice_model::json {

namespace {

// Builds the tree from the parser's events.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t i) override {
    Value v;
    v.kind = Value::Kind::integer;
    v.integer = i;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t u) override {
    Value v;
    v.kind = Value::Kind::unsigned_integer;
    v.unsigned_integer = u;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t& s) override {
    Value v;
    v.kind = Value::Kind::floating;
    v.floating = f;
    // The number's own spelling is kept so that describe() can quote it: `1.50` is reported as
    // `1.50`, not as a reformatted double.
    v.text = s;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::string;
    v.text = std::move(s);
    return put(std::move(v));
  }
  // JSON text has no binary values; the parser raises this event only for binary formats, and
  // false stops the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Value::Kind::object;
    return open(std::move(v));
  }
  bool key(string_t& k) override {
    // Added with a null value that the next value event overwrites through slot(). No look-up for
    // an equal key is made, which is how repeated keys survive.
    stack_.back()->members.push_back(Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Value::Kind::array;
    return open(std::move(v));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().value;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  // The open containers, outermost first, as pointers into the tree. Only the innermost one grows,
  // so a reallocation of its items or members moves closed siblings but nothing pointed to from
  // here. While the 1 of `{"a":[1]}` is placed, this holds root and then the value of `a`.
  std::vector<Value*> stack_;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  Builder builder;
  switch (util::sax_parse_limited<nlohmann::json>(text, builder)) {
    case util::SaxEnd::done:
      return std::move(builder.root);
    case util::SaxEnd::too_deep:
      return std::unexpected(std::string(util::TOO_DEEP));
    case util::SaxEnd::nul_byte:
      return std::unexpected(util::nul_byte_error(text.find('\0')));
    case util::SaxEnd::failed:
      break;
  }
  // The error is empty when the parse stopped without a parse_error event, as when a handler
  // returned false.
  std::string message = builder.error.empty() ? "invalid JSON" : builder.error;
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (message.starts_with("[json.exception.")) {
    auto close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return std::unexpected(message);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::integer:
      return fmt::format("integer `{}`", v.integer);
    case Value::Kind::unsigned_integer:
      return fmt::format("integer `{}`", v.unsigned_integer);
    case Value::Kind::floating:
      // A floating value that was not built by the parser may have no text, so the double itself
      // is formatted then.
      return fmt::format("floating point `{}`",
                         v.text.empty() ? fmt::format("{}", v.floating) : v.text);
    case Value::Kind::string:
      return fmt::format("string \"{}\"", v.text);
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::string, std::string> as_string(const Value& v) {
  if (v.kind != Value::Kind::string) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

std::expected<std::uint64_t, std::string> as_u64(const Value& v) {
  // The parser reports non-negative integers as unsigned, so 5 returns here and -3 reaches the
  // range check below. Floats are refused even when whole: `5.0` gives "invalid type: floating
  // point `5.0`, expected u64".
  if (v.kind == Value::Kind::unsigned_integer) return v.unsigned_integer;
  if (v.kind == Value::Kind::integer) {
    if (v.integer < 0)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.integer));
    return static_cast<std::uint64_t>(v.integer);
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::vector<const Value*>, std::string> record_fields(
    const Value& v, std::string_view record_name, const std::vector<std::string_view>& names) {
  // A null pointer means the name has not been seen yet; the duplicate and missing checks below
  // both rest on it. A field given as JSON null still counts as present, since its pointer is set.
  std::vector<const Value*> out(names.size(), nullptr);
  if (v.kind == Value::Kind::array) {
    if (v.items.size() != names.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                         v.items.size(), record_name, names.size(),
                                         names.size() == 1 ? "" : "s"));
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.kind != Value::Kind::object)
    return std::unexpected(invalid_type(v, fmt::format("struct {}", record_name)));
  for (const auto& [key, value] : v.members) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (key != names[i]) continue;
      if (out[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
      out[i] = &value;
    }
  }
  // Runs after the whole object was scanned, so a duplicate is reported ahead of a missing field,
  // and the first gap in the order of `names` is the one named.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!out[i]) return std::unexpected(fmt::format("missing field `{}`", names[i]));
  return out;
}

}  // namespace quill::engine::voice_model::json
