/*
 * Pins down the behaviour and the error texts of the JSON helpers. The first tests cover writing
 * and lenient parsing, the StrictReaderTest group follows a text through parse_strict() into
 * StrictObject and value_as(), and the JsonLimitTest group runs the parsers on deep nesting, NUL
 * bytes and cut-off input. Many messages are compared word for word, so a change of wording there
 * shows up here. The tests share no state; nested() supplies the bracketed texts for the depth
 * limit.
 */
#include "util/json.h"

#include <string>

#include <gtest/gtest.h>

namespace quill::util {
namespace {

TEST(JsonTest, PrettyAndCompactKeepInsertionOrder) {
  Json v = Json::object();
  // "zeta" goes in before "alpha", so a container sorted by key would fail both checks.
  v["zeta"] = 1;
  v["alpha"] = Json::array({"x", nullptr});
  EXPECT_EQ(to_compact(v), R"({"zeta":1,"alpha":["x",null]})");
  EXPECT_EQ(to_pretty(v), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\",\n    null\n  ]\n}");
}

TEST(JsonTest, CompactEscapesOnlyWhatJsonRequires) {
  Json v = std::string("line\nbreak\x1f tab\t/ é \"q\" \\");
  // The control characters, quotes and backslash are escaped; the slash and é come out as written.
  EXPECT_EQ(to_compact(v), R"("line\nbreak\u001f tab\t/ é \"q\" \\")");
  // Invalid UTF-8 does not throw.
  EXPECT_EQ(to_compact(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonTest, ParseOrFallsBack) {
  EXPECT_EQ(parse_or("{\"a\":1}", Json()), Json({{"a", 1}}));
  EXPECT_EQ(parse_or("{oops", Json::array()), Json::array());
  EXPECT_EQ(parse_or("", 5), Json(5));
}

TEST(StrictReaderTest, RefusesRepeatedKeysAtAnyDepth) {
  // Each text repeats a key inside one object: at the root, in a nested object, in the second
  // element of an array, and below two arrays. Keys have to be compared per object, since the
  // third text also has `k` in a sibling.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"title":"a","title":"b"})", "duplicate field `title`"},
      {R"({"a":{"due":1,"x":2,"due":3}})", "duplicate field `due`"},
      {R"({"items":[{"k":1},{"k":1,"k":2}]})", "duplicate field `k`"},
      {R"([[{"deep":{"x":1,"x":1}}]])", "duplicate field `x`"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // The same key in sibling objects is fine, and the value keeps key order.
  auto ok = parse_strict(R"({"b":{"k":1},"a":{"k":2},"list":[{"k":1},{"k":2}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(to_compact(*ok), R"({"b":{"k":1},"a":{"k":2},"list":[{"k":1},{"k":2}]})");
}

TEST(StrictReaderTest, SyntaxErrorsCarryThePosition) {
  // In turn: a missing value, a missing colon, a trailing comma, empty text, and text after a
  // complete value.
  for (const char* text : {"{\"a\":", "{\"a\" 1}", "[1,]", "", "{} x"}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  }
}

TEST(StrictReaderTest, RequireAndOptionalFields) {
  auto obj = parse_strict_object(
      R"({"title":"T","count":3,"neg":-4,"ratio":0.5,"on":true,"tags":["a","b"],"none":null,)"
      R"("raw":{"x":[1]}})");
  ASSERT_TRUE(obj.has_value()) << obj.error();
  EXPECT_EQ(obj->require<std::string>("title"), "T");
  EXPECT_EQ(obj->require<std::uint64_t>("count"), 3u);
  EXPECT_EQ(obj->require<std::int64_t>("neg"), -4);
  EXPECT_EQ(obj->require<double>("ratio"), 0.5);
  EXPECT_EQ(obj->require<double>("count"), 3.0);  // integers read as floats
  EXPECT_EQ(obj->require<bool>("on"), true);
  EXPECT_EQ(obj->require<std::vector<std::string>>("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(obj->require<Json>("raw"), Json::parse(R"({"x":[1]})"));

  // A null field splits the three readers: optional() gives nullopt, while or_default() and
  // require() give a type error. An absent field gives nullopt, the fallback and a missing-field
  // error.
  EXPECT_EQ(obj->optional<std::string>("none").value(), std::nullopt);
  EXPECT_EQ(obj->optional<std::string>("absent").value(), std::nullopt);
  EXPECT_EQ(obj->optional<std::string>("title").value(), "T");
  EXPECT_EQ(obj->optional<std::string>("count").error(),
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(obj->or_default<std::vector<std::string>>("absent", {}), std::vector<std::string>{});
  EXPECT_EQ(obj->or_default<std::vector<std::string>>("none", {}).error(),
            "invalid type: null, expected a sequence");

  EXPECT_EQ(obj->require<std::string>("missing").error(), "missing field `missing`");
  EXPECT_EQ(obj->require<std::string>("Title").error(), "missing field `Title`");  // exact keys
  EXPECT_EQ(obj->require<std::string>("none").error(), "invalid type: null, expected a string");
}

TEST(StrictReaderTest, TypeErrorsNameTheFoundValueAndTheExpectedKind) {
  struct Case {
    const char* json;
    std::string (*read)(const Json&);
    const char* error;
  };
  // These lambdas call error() without checking, so every row in `cases` has to be one that fails
  // to convert.
  auto u64 = [](const Json& v) { return value_as<std::uint64_t>(v).error(); };
  auto i64 = [](const Json& v) { return value_as<std::int64_t>(v).error(); };
  auto u32 = [](const Json& v) { return value_as<std::uint32_t>(v).error(); };
  auto str = [](const Json& v) { return value_as<std::string>(v).error(); };
  auto seq = [](const Json& v) { return value_as<std::vector<std::string>>(v).error(); };
  auto boolean = [](const Json& v) { return value_as<bool>(v).error(); };
  // The integer rows separate kind from range: 1.5 has the wrong type, while -1 and 4294967296,
  // one past the u32 maximum, are integers with an invalid value. The floats 61000.0 and 6.1e4 are
  // refused though whole, and both print as 61000.0.
  const Case cases[] = {
      {R"("x")", u64, R"(invalid type: string "x", expected u64)"},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"1.5", u64, "invalid type: floating point `1.5`, expected u64"},
      {"61000.0", i64, "invalid type: floating point `61000.0`, expected i64"},
      {"6.1e4", i64, "invalid type: floating point `61000.0`, expected i64"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"true", str, "invalid type: boolean `true`, expected a string"},
      {"{}", str, "invalid type: map, expected a string"},
      {R"("a")", seq, R"(invalid type: string "a", expected a sequence)"},
      {R"(["a",1])", seq, "invalid type: integer `1`, expected a string"},
      {"[]", boolean, "invalid type: sequence, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(c.read(*v), c.error) << c.json;
  }
  EXPECT_EQ(value_as<std::int64_t>(Json::parse("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(value_as<std::uint64_t>(Json::parse("18446744073709551615")),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(StrictReaderTest, NestedRecordsMustBeObjects) {
  auto outer = parse_strict_object(R"({"bullets":["bare", {"text":"ok"}]})");
  ASSERT_TRUE(outer.has_value());
  // Reading the elements as Json accepts any kind, so "bare" is refused when from_json() looks at
  // it, not here.
  auto list = outer->require<std::vector<Json>>("bullets");
  ASSERT_TRUE(list.has_value());
  auto bad = StrictObject::from_json((*list)[0], "struct Bullet");
  EXPECT_EQ(bad.error(), R"(invalid type: string "bare", expected struct Bullet)");
  auto good = StrictObject::from_json((*list)[1], "struct Bullet");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->require<std::string>("text"), "ok");
  EXPECT_EQ(parse_strict_object("[1]").error(), "invalid type: sequence, expected a map");
}

TEST(StrictReaderTest, RecordsMayComeAsArraysOfTheirValues) {
  static constexpr std::string_view FIELDS[] = {"id", "reason", "at_ms"};
  auto full = StrictObject::from_record(Json::parse(R"([7,"late",null])"), FIELDS, "struct Done");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->require<std::int64_t>("id"), 7);
  EXPECT_EQ(full->require<std::string>("reason"), "late");
  // The null in third place is stored under "at_ms", and has() counts null as present.
  EXPECT_TRUE(full->has("at_ms"));

  // Every field needs its value, in either direction.
  EXPECT_EQ(StrictObject::from_record(Json::parse("[7]"), FIELDS, "struct Done").error(),
            "invalid length 1, expected struct Done with 3 elements");

  // The object form passes through unchanged.
  auto object =
      StrictObject::from_record(Json::parse(R"({"reason":"x","id":1})"), FIELDS, "struct Done");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->require<std::int64_t>("id"), 1);

  EXPECT_EQ(StrictObject::from_record(Json::parse(R"([1,"a",2,3])"), FIELDS, "struct Done").error(),
            "invalid length 4, expected struct Done with 3 elements");
  EXPECT_EQ(StrictObject::from_record(Json("x"), FIELDS, "struct Done").error(),
            R"(invalid type: string "x", expected struct Done)");
}

// Alternates arrays and objects from the outside in: depth 3 gives `[{"k":[1]}]`, and depth 0
// gives just `inner`.
std::string nested(std::size_t depth, std::string_view inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner;
  // Comparing before the decrement lets the unsigned `i` run down to 0 and stop.
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

TEST(JsonLimitTest, EveryParserTakesTheLimitAndRefusesOneLevelMore) {
  // The limit is inclusive: MAX_JSON_DEPTH levels parse, one more is refused, and the parsers
  // report that each in its own way.
  const std::string at_limit = nested(MAX_JSON_DEPTH);
  const std::string past = nested(MAX_JSON_DEPTH + 1);
  EXPECT_TRUE(parse(at_limit).has_value());
  EXPECT_TRUE(parse_strict(at_limit).has_value());
  EXPECT_FALSE(parse(past).has_value());
  EXPECT_EQ(parse_or(past, Json("fallback")), Json("fallback"));
  EXPECT_EQ(parse_strict(past).error(), TOO_DEEP);
  EXPECT_EQ(parse_located(past).error().kind, ParseFailure::Kind::too_deep);
}

TEST(JsonLimitTest, HugeNestingIsRefusedWithoutExhaustingTheStack) {
  // Deep enough that building, copying or freeing it recursively would end the process.
  const std::string deep(2'000'000, '[');
  EXPECT_FALSE(parse(deep).has_value());
  // This text is also unclosed, yet the depth must be what gets reported.
  EXPECT_EQ(parse_strict(deep).error(), TOO_DEEP);
  // With the brackets closed the syntax is valid, so depth is the one reason left to refuse it.
  const std::string closed = deep + std::string(2'000'000, ']');
  EXPECT_FALSE(parse(closed).has_value());
  EXPECT_EQ(parse_strict(closed).error(), TOO_DEEP);
}

TEST(JsonLimitTest, SiblingsDoNotAddUpToDepth) {
  std::string wide = "[";
  // Each `[[]]` closes again, so the nesting stays at 3 with the outer array, while the text opens
  // more than 4 * MAX_JSON_DEPTH brackets. A count that never went down would refuse it.
  for (std::size_t i = 0; i < 2 * MAX_JSON_DEPTH; ++i) wide += i ? ",[[]]" : "[[]]";
  wide += "]";
  EXPECT_TRUE(parse(wide).has_value());
  EXPECT_TRUE(parse_strict(wide).has_value());
}

TEST(JsonLimitTest, ANulByteAnywhereMakesTheTextMalformed) {
  using namespace std::string_literals;
  // The library alone takes a NUL outside a string for the end of the text.
  const std::string cases[] = {"{\"a\":1}\0garbage"s, "[1,\0 2]"s, "\0"s, "\"a\0b\""s};
  // The `s` suffix keeps each literal's full length, NULs included. The size printed on failure
  // tells the cases apart: 15, 7, 1 or 5.
  for (const auto& text : cases) {
    EXPECT_FALSE(parse(text).has_value()) << text.size();
    EXPECT_FALSE(parse_strict(text).has_value()) << text.size();
  }
  // `{"a":1}` fills bytes 0 to 6, so the NUL sits at byte 7, counted from zero.
  EXPECT_EQ(parse_strict("{\"a\":1}\0x"s).error(), "invalid JSON: NUL byte at byte 7");
  EXPECT_EQ(parse_located("[1]\0"s).error().kind, ParseFailure::Kind::nul_byte);
}

TEST(JsonLimitTest, LocatedFailuresGiveOnlyTheBytePosition) {
  auto cut = parse_located(R"({"refresh_token":"eyJhbGciOi)");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ParseFailure::Kind::syntax);
  // The text is 28 bytes long and ends inside a string, so the failure is placed at 29, one past
  // the last byte.
  EXPECT_EQ(cut.error().byte, 29u);
  auto ok = parse_located(R"({"a":[1,2]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], 2);
  // A repeated key keeps its later value, as the library's own parser does.
  EXPECT_EQ(parse_or(R"({"k":1,"k":2})", Json())["k"], 2);
}

}  // namespace
}  // namespace quill::util
