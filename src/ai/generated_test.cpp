/*
 * Feeds JSON text to Generated::read and checks which replies it accepts and what ends up in the
 * result. Most bodies come from doc(), which wraps a minimal acceptable set of keys and appends
 * extras, so a case spells out just what it changes. The first two tests compare parsed values,
 * while the table test checks success or failure alone, one reply per row.
 */
#include <string>

#include <gtest/gtest.h>

#include "ai/notes_finalize.h"

namespace quill::ai::notes_finalize {
namespace {

// The nine notes keys and "model", minimal.
const std::string BASE = R"("title":"Budget","type":"meeting","summary":["s"],"decisions":[],)"
                         R"("action_items":[],"open_questions":[],"highlights":[],"model":"m1")";

// `extra` is one or more complete members without a leading comma; the comma is added here when it
// is not empty. Repeating a key of BASE makes a duplicate, which read() refuses, so cases that
// change a base key replace text in the result instead.
std::string doc(const std::string& extra = "") {
  return "{" + BASE + (extra.empty() ? "" : "," + extra) + "}";
}

// With the optional keys left out, reading still succeeds: the overview is unset and the three
// lists are empty.
TEST(GeneratedTest, MinimalReplyReadsWithDefaults) {
  auto g = Generated::read(doc());
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->notes.title, "Budget");
  EXPECT_EQ(g->model, "m1");
  EXPECT_FALSE(g->notes.overview.has_value());
  EXPECT_TRUE(g->notes.sections.empty());
  EXPECT_TRUE(g->due.empty());
  EXPECT_TRUE(g->done.empty());
}

TEST(GeneratedTest, FullReplyInEitherRecordForm) {
  // The second bullet leaves out "sub" here, while the array form below writes it as []; both must
  // give an empty list.
  const std::string objects = doc(
      R"("overview":"ov","sections":[{"heading":"H","bullets":[{"text":"b","sub":["x"]},{"text":"c"}]}],)"
      R"("due":[{"id":3,"due":"Friday","reason":"said so","at_ms":1200}],)"
      R"("done":[{"id":-3,"reason":"finished","at_ms":null}])");
  // Values stand in the order of the field tables the reader uses: a due entry is id, due, reason,
  // at_ms, and a section is its heading followed by its bullets.
  const std::string arrays = doc(R"("overview":"ov","sections":[["H",[["b",["x"]],["c",[]]]]],)"
                                 R"("due":[[3,"Friday","said so",1200]],)"
                                 R"("done":[[-3,"finished",null]])");
  for (const auto& text : {objects, arrays}) {
    // Adds the body to a failure message, which shows which of the two forms broke.
    SCOPED_TRACE(text);
    auto g = Generated::read(text);
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(g->notes.overview, "ov");
    // The size checks are ASSERTs because the lines below index into these lists.
    ASSERT_EQ(g->notes.sections.size(), 1u);
    ASSERT_EQ(g->notes.sections[0].bullets.size(), 2u);
    EXPECT_EQ(g->notes.sections[0].bullets[0].sub, std::vector<std::string>{"x"});
    EXPECT_TRUE(g->notes.sections[0].bullets[1].sub.empty());
    EXPECT_EQ(g->due, (std::vector<Due>{{3, "Friday", "said so", 1200}}));
    // A negative id is kept as it is, and a null at_ms reads as no time.
    EXPECT_EQ(g->done, (std::vector<Done>{{-3, "finished", std::nullopt}}));
  }
  // Action items and highlights in array form too.
  auto g = Generated::read(
      R"({"title":"T","type":"t","summary":[],"decisions":[],"open_questions":[],"model":"m",)"
      R"("action_items":[["Send deck","me","Friday",null]],"highlights":[[5,"start"]]})");
  ASSERT_TRUE(g.has_value()) << g.error();
  ASSERT_EQ(g->notes.action_items.size(), 1u);
  // The third value of the array is the due text, after text and owner.
  EXPECT_EQ(g->notes.action_items[0].due, "Friday");
  EXPECT_EQ(g->notes.highlights[0].at_ms, 5);
}

// `body` is the whole reply, `reads` whether it must be accepted; `name` appears only in the
// failure message.
struct Case {
  const char* name;
  std::string body;
  bool reads;
};

// The counts given to replace() must match the text they cut out: "m1" with its quotes is 4
// characters, "highlights":[] is 15 and "action_items":[] is 17. Ids must be written as integers,
// so 17.0 and 1e2 are refused although their values are whole, and 9223372036854775807 is the
// largest that reads.
TEST(GeneratedTest, WhatDoesAndDoesNotRead) {
  const std::vector<Case> cases = {
      {"no model",
       R"({"title":"T","type":"t","summary":[],"decisions":[],"action_items":[],)"
       R"("open_questions":[],"highlights":[]})",
       false},
      {"no highlights",
       R"({"title":"T","type":"t","summary":[],"decisions":[],)"
       R"("action_items":[],"open_questions":[],"model":"m"})",
       false},
      {"overview null", doc(R"("overview":null)"), true},
      {"title null",
       R"({"title":null,"type":"t","summary":[],"decisions":[],"action_items":[],)"
       R"("open_questions":[],"highlights":[],"model":"m"})",
       false},
      {"model null", doc().replace(doc().find("\"m1\""), 4, "null"), false},
      {"sections null", doc(R"("sections":null)"), false},
      {"due null", doc(R"("due":null)"), false},
      {"done empty", doc(R"("done":[],"due":[])"), true},
      {"due without reason", doc(R"("due":[{"id":1,"due":"d"}])"), false},
      {"done at_ms null", doc(R"("done":[{"id":1,"reason":"r","at_ms":null}])"), true},
      {"done id float", doc(R"("done":[{"id":17.0,"reason":"r"}])"), false},
      {"done id exponent", doc(R"("done":[{"id":1e2,"reason":"r"}])"), false},
      {"done id too big", doc(R"("done":[{"id":9223372036854775808,"reason":"r"}])"), false},
      {"done id at max", doc(R"("done":[{"id":9223372036854775807,"reason":"r"}])"), true},
      {"done id as text", doc(R"("done":[{"id":"17","reason":"r"}])"), false},
      {"highlight at_ms float",
       doc().replace(doc().find("\"highlights\":[]"), 15,
                     R"("highlights":[{"at_ms":1.5,"text":"x"}])"),
       false},
      {"action at_ms float",
       doc().replace(doc().find("\"action_items\":[]"), 17,
                     R"("action_items":[{"text":"a","owner":"me","at_ms":2.5}])"),
       false},
      {"action at_ms null",
       doc().replace(doc().find("\"action_items\":[]"), 17,
                     R"("action_items":[{"text":"a","owner":"me","at_ms":null,"extra":1}])"),
       true},
      {"unknown top key", doc(R"("mood":"great")"), true},
      {"title twice", doc(R"("title":"again")"), false},
      {"repeat deep", doc(R"("done":[{"id":1,"reason":"r","reason":"s"}])"), false},
      {"repeat in unknown key", doc(R"("extra":{"a":1,"a":2})"), false},
      {"trailing text", doc() + " x", false},
      {"trailing object", doc() + "{}", false},
      {"white space around", "  \n" + doc() + "\n\t ", true},
      {"top-level array", "[" + doc() + "]", false},
      {"empty", "", false},
      {"bullet without sub", doc(R"("sections":[{"heading":"H","bullets":[{"text":"b"}]}])"), true},
      {"section without bullets", doc(R"("sections":[{"heading":"H"}])"), false},
      {"record array too short", doc(R"("done":[[1]])"), false},
      {"record array too long", doc(R"("done":[[1,"r",null,4]])"), false},
  };
  for (const auto& c : cases) {
    auto g = Generated::read(c.body);
    // EXPECT lets the remaining rows run after a mismatch; the message ends with the reader's
    // error, or "read" when a bad reply got through.
    EXPECT_EQ(g.has_value(), c.reads) << c.name << ": " << (g ? "read" : g.error());
  }
}

}  // namespace
}  // namespace quill::ai::notes_finalize
