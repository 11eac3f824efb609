/*
 * Checks the JSON form of written notes from both sides: what the writers put out and what the
 * readers take or refuse. Whole replies are read strictly and their error texts compared, while
 * most stored columns are read leniently, where a failure shows only as an empty list. Near the
 * end, tables of texts run through a strict and a lenient reader together with the strict result
 * as the expected one, so a change to one side alone fails there. Another test covers replacing
 * texts in place. The tests share only a constant reply text, so they can run in any order.
 */
#include "store/notes_output.h"

#include <gtest/gtest.h>

namespace quill::store {
namespace {

// The top-level "due" and "model" are keys the notes don't have; "due" also shares its name with
// an action item's field, so the two levels must not be mixed up. Overview and sections are
// missing on purpose.
const char* FULL_REPLY = R"({"title":"T","type":"meeting","summary":["s"],"decisions":[],
  "action_items":[{"text":"a","owner":"me","due":"friday","at_ms":5}],"open_questions":[],
  "highlights":[{"at_ms":-20,"text":"h"}],"due":[],"model":"x"})";

TEST(NoteOutputJson, WritesOnlyThePresentOptionalKeys) {
  NoteOutput out;
  out.title = "T";
  out.type = "meeting";
  // The two absent values are the due phrase and the time; their keys must be left out, not
  // written as null.
  out.action_items = {{"Send it", "me", std::nullopt, std::nullopt}};
  out.highlights = {{61000, "h"}};
  EXPECT_EQ(util::to_compact(out.serialize()),
            R"({"title":"T","type":"meeting","summary":[],"decisions":[],)"
            R"("action_items":[{"text":"Send it","owner":"me"}],"open_questions":[],)"
            R"("highlights":[{"at_ms":61000,"text":"h"}]})");
  // Presence decides, not content: an overview that is set but empty is still written as "".
  out.overview = "";
  // One section with one bullet that has no sub-points. Unlike an empty list of sections, an empty
  // "sub" is still written.
  out.sections = {{"H", {{"b", {}}}}};
  auto text = util::to_compact(out.serialize());
  EXPECT_NE(
      text.find(R"("overview":"","sections":[{"heading":"H","bullets":[{"text":"b","sub":[]}]}])"),
      std::string::npos)
      << text;
}

TEST(NoteOutputJson, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(texts_json({"a\nb\x1f\tc/é\"\\"}), "[\"a\\nb\\u001f\\tc/é\\\"\\\\\"]");
  // A missing page is written as null, whereas an action item's missing due or time drops its key.
  EXPECT_EQ(sources_json({{"doc", std::nullopt}, {"p", 3u}}),
            R"([{"source":"doc","page":null},{"source":"p","page":3}])");
}

TEST(NoteOutputJson, ReadsAReplyWithOtherKeys) {
  auto out = NoteOutput::parse(FULL_REPLY);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->title, "T");
  EXPECT_FALSE(out->overview);
  EXPECT_TRUE(out->sections.empty());
  // ASSERT stops the test here on a wrong size, so the indexing below can't run past the end.
  ASSERT_EQ(out->action_items.size(), 1u);
  EXPECT_EQ(out->action_items[0].due, "friday");
  EXPECT_EQ(out->highlights[0].at_ms, -20);
  // Round trip.
  auto again = NoteOutput::parse(util::to_compact(out->serialize()));
  ASSERT_TRUE(again);
  // The unknown keys aren't kept in the struct, so they vanish from the rewritten text and the two
  // results still compare equal.
  EXPECT_EQ(*again, *out);
}

TEST(NoteOutputJson, StrictReadingErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each row breaks one rule or more. With both title and type missing, title is the one reported;
  // key names are case-sensitive, so "Title" doesn't count; sections may be left out but not be
  // null; and 61000.0 is refused as a highlight time although its value is whole.
  const Case cases[] = {
      {R"({"title":"T","type":"m","summary":[],"decisions":[],"action_items":[],"open_questions":[]})",
       "missing field `highlights`"},
      {R"({"summary":[],"decisions":[],"action_items":[],"open_questions":[],"highlights":[]})",
       "missing field `title`"},
      {R"({"Title":"T","type":"m","summary":[],"decisions":[],"action_items":[],"open_questions":[],"highlights":[]})",
       "missing field `title`"},
      {R"({"title":"T","type":"m","summary":[],"decisions":[],"action_items":[],"open_questions":[],"highlights":[],"sections":null})",
       "invalid type: null, expected a sequence"},
      {R"({"title":"T","type":"m","summary":[],"decisions":[],"action_items":[{"text":"a","owner":"b","due":"x","due":"y"}],"open_questions":[],"highlights":[]})",
       "duplicate field `due`"},
      {R"({"title":"T","type":"m","summary":[],"decisions":[],"action_items":[],"open_questions":[],"highlights":[{"at_ms":61000.0,"text":"h"}]})",
       "invalid type"},
      {R"({"title":"T","type":"m","summary":[],"decisions":[],"action_items":[],"open_questions":[],"highlights":[],"sections":[{"heading":"h","bullets":["bare"]}]})",
       "expected struct Bullet"},
      {R"({"title":"T","type":"m","summary":[5],"decisions":[],"action_items":[],"open_questions":[],"highlights":[]})",
       "expected a string"},
  };
  for (const auto& c : cases) {
    auto out = NoteOutput::parse(c.json);
    ASSERT_FALSE(out) << c.json;
    // Matched as a part of the message, so a row may give just the telling words.
    EXPECT_NE(out.error().find(c.error), std::string::npos) << out.error() << " / " << c.json;
  }
}

TEST(NoteOutputJson, ActionItemTimeIsLenient) {
  // A time that isn't a whole number in the signed 64-bit range is dropped and the item stays. The
  // largest such value, 9223372036854775807, is kept, and one more reads as no time.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {R"([{"text":"a","owner":"o","at_ms":125000.5}])", std::nullopt},
      {R"([{"text":"a","owner":"o","at_ms":"125000"}])", std::nullopt},
      {R"([{"text":"a","owner":"o","at_ms":null}])", std::nullopt},
      {R"([{"text":"a","owner":"o","at_ms":-5}])", -5},
      {R"([{"text":"a","owner":"o","at_ms":9223372036854775808}])", std::nullopt},
      {R"([{"text":"a","owner":"o","at_ms":9223372036854775807,"extra":{"x":1}}])",
       9223372036854775807},
  };
  for (auto [json, expected] : cases) {
    auto items = ActionItem::list_from_json(json);
    // The error is streamed only when the check fails, which is the only case in which there is
    // one to read.
    ASSERT_TRUE(items) << json << items.error();
    EXPECT_EQ((*items)[0].at_ms, expected) << json;
    EXPECT_EQ((*items)[0].text, "a");
  }
  // The leniency covers the value, not the key: a repeated at_ms refuses the list even though both
  // values are good.
  auto dup = ActionItem::list_from_json(R"([{"text":"a","owner":"o","at_ms":1,"at_ms":2}])");
  EXPECT_FALSE(dup);
}

TEST(NoteOutputJson, HighlightTimeIsStrict) {
  EXPECT_TRUE(Highlight::list_from_json(R"([{"at_ms":61000.0,"text":"h"}])").empty());
  // The second element is valid, but the first lacks its text, and one bad element empties the
  // whole list.
  EXPECT_TRUE(Highlight::list_from_json(R"([{"at_ms":1},{"at_ms":2,"text":"h"}])").empty());
  ASSERT_EQ(Highlight::list_from_json(R"([{"at_ms":-20,"text":"h"}])").size(), 1u);
}

TEST(NoteOutputJson, LenientColumnReaders) {
  EXPECT_TRUE(json_texts(R"({"a":1})").empty());
  EXPECT_TRUE(json_texts("not json").empty());
  EXPECT_TRUE(json_texts(R"(["a",1])").empty());
  EXPECT_EQ(json_texts(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_action_items(R"([{"text":"a"}])").empty());
  // A bullet's "sub" may be missing when read, although the writer puts it out even when empty.
  auto sections = Section::list_from_json(R"([{"heading":"h","bullets":[{"text":"b"}]}])");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_TRUE(sections[0].bullets[0].sub.empty());
  auto sources = Source::list_from_json(R"([{"source":"s"},{"source":"t","page":null}])");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_FALSE(sources[0].page);
  // 4294967296 is one past the largest 32-bit page number; it must refuse the list, not wrap round
  // to page 0.
  EXPECT_TRUE(Source::list_from_json(R"([{"source":"s","page":4294967296}])").empty());
}

}  // namespace
}  // namespace quill::store

namespace quill::store {
namespace {

TEST(NoteOutputRespell, ChangesTextsButNeverOwnersDuesOrTitles) {
  NoteOutput o;
  o.title = "kwill";
  o.type = "kwill";
  o.summary = {"kwill"};
  o.decisions = {"kwill"};
  o.open_questions = {"kwill"};
  // Owner and due hold the same word as the text, so a replacement that reaches too far shows up
  // in the comparison below.
  o.action_items = {{"kwill", "kwill", "kwill", 1}};
  o.highlights = {{1, "kwill"}};
  o.overview = "kwill";
  o.sections = {{"kwill", {{"kwill", {"kwill"}}}}};
  o.respell_with([](const std::string& t) { return t == "kwill" ? std::string("Quill") : t; });
  EXPECT_EQ(o.title, "kwill");
  EXPECT_EQ(o.type, "kwill");
  EXPECT_EQ(o.action_items[0], (ActionItem{"Quill", "kwill", "kwill", 1}));
  // Joins the eight replaced texts, so a single one left as "kwill" breaks the match.
  EXPECT_EQ(o.summary[0] + o.decisions[0] + o.open_questions[0] + o.highlights[0].text +
                *o.overview + o.sections[0].heading + o.sections[0].bullets[0].text +
                o.sections[0].bullets[0].sub[0],
            "QuillQuillQuillQuillQuillQuillQuillQuill");
}

// The list columns are read without building the document first; they must take and refuse
// exactly what the strict reader followed by the element readers does.
TEST(NoteOutputJson, LenientReadersAgreeWithTheStrictOnes) {
  // Balanced brackets 600 levels deep, so a nesting limit in one reader but not in the other would
  // show.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The explicit length 6 keeps the NUL after the five characters of ["a"]; built from the pointer
  // alone, the string would end before it.
  const std::vector<std::string> texts = {
      R"([])", R"(["a","b"])", R"(["Ünïcödé \u00e9 \"q\" \\ \n"])", R"( [ "a" , "b" ] )",
      R"(["a",])", R"(["a"] x)", R"("a")", R"(null)", R"([null])", R"([["a"]])", R"([{"a":1}])",
      R"(["a",1])", R"(["a",true])", R"(["a",1.5])", "[\"a\xff\"]", std::string("[\"a\"]\0", 6),
      "", deep};
  for (const auto& t : texts) {
    auto strict = texts_from_json(t);
    // A strict refusal counts as the empty list, since the lenient reader has no other way to
    // report it. The message is cut to 40 characters because the deep text has 1200.
    EXPECT_EQ(json_texts(t), strict ? *strict : std::vector<std::string>{}) << t.substr(0, 40);
  }
  // Rows 2 and 11 are picked out by index after the loop, so add new rows at the end. Those with
  // "x" set a key repeated within one object against the same key in neighbouring or nested
  // objects.
  const std::vector<std::string> items = {
      R"([])",
      R"([{"text":"a","owner":"o"}])",
      R"([{"owner":"o","text":"a","due":"friday","at_ms":1000},{"text":"b","owner":""}])",
      R"([{"text":"a","owner":"o","due":null}])",
      R"([{"text":"a","owner":"o","due":5}])",
      R"([{"text":"a","owner":"o","due":{}}])",
      R"([{"text":"a","owner":null}])",
      R"([{"text":"a"}])",
      R"([{"owner":"o"}])",
      R"([{"text":1,"owner":"o"}])",
      R"([{"text":["a"],"owner":"o"}])",
      R"([{"text":"a","owner":"o","text":"b"}])",
      R"([{"text":"a","owner":"o","x":1,"x":2}])",
      R"([{"text":"a","owner":"o","x":{"k":1,"k":2}}])",
      R"([{"text":"a","owner":"o","x":[{"k":1},{"k":2}]}])",
      R"([{"text":"a","owner":"o","x":[{"k":1,"j":[{"k":1}]}],"y":null}])",
      R"([{"text":"a","owner":"o","x":[{"k":[{"k":1,"k":1}]}]}])",
      R"([{"text":"a","owner":"o","at_ms":-5}])",
      R"([{"text":"a","owner":"o","at_ms":9223372036854775807}])",
      R"([{"text":"a","owner":"o","at_ms":9223372036854775808}])",
      R"([{"text":"a","owner":"o","at_ms":18446744073709551616}])",
      R"([{"text":"a","owner":"o","at_ms":1.0}])",
      R"([{"text":"a","owner":"o","at_ms":"1"}])",
      R"([{"text":"a","owner":"o","at_ms":{"x":[1]}}])",
      R"([{"text":"a","owner":"o","at_ms":[1,2]}])",
      R"([{"text":"a","owner":"o","at_ms":true}])",
      R"([{"text":"a","owner":"o"},"b"])",
      R"([{"text":"a","owner":"o"},[]])",
      R"([{"text":"a","owner":"o"},{"text":"b"}])",
      R"({"text":"a","owner":"o"})",
      R"([{"text":"a","owner":"o"}]])",
      R"([{"text":"a","owner":"o"})",
      R"([{"text":"a","owner":"o",}])",
      "[{\"text\":\"a\",\"owner\":\"o\",\"x\":" + deep + "}]",
      std::string("[{\"text\":\"a\",\"owner\":\"o\"}]\0x", 29),
  };
  for (const auto& t : items) {
    auto strict = ActionItem::list_from_json(t);
    EXPECT_EQ(json_action_items(t), strict ? *strict : std::vector<ActionItem>{})
        << t.substr(0, 60);
  }
  // The table holds both kinds.
  EXPECT_EQ(json_action_items(items[2]).size(), 2u);
  // This row gives its owner before its text, so the order of keys must not matter.
  EXPECT_EQ(json_action_items(items[2])[0].at_ms, 1000);
  // Row 11 repeats "text". Without one row known to be read and one known to be refused, the loop
  // would also pass if both readers returned nothing for every text.
  EXPECT_TRUE(json_action_items(items[11]).empty());
}

}  // namespace
}  // namespace quill::store
