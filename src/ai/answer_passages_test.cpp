// The pure pieces of answers: search text, blending, time labels, passage items, the recent
// transcript, instructions and the fuller-wording test, as tables of cases.
#include <gtest/gtest.h>

#include "ai/answers.h"
#include "ai/answers_fixture.h"

namespace quill::ai::answers {
namespace {

using testing::doc_passage;
using testing::meeting_passage;
using util::Json;

// The tests use "system" for the other side and "mic" for the user, which recent is expected to
// show as "Them" and "You".
store::Line line(std::string stream, std::int64_t start, std::int64_t end, std::string text) {
  store::Line l;
  l.stream = std::move(stream);
  l.start_ms = start;
  l.end_ms = end;
  l.text = std::move(text);
  return l;
}

// The mode defaults to "cloud" because recent refuses any other; search_text does not look at it.
store::Note note_with(std::vector<store::Line> lines, std::optional<std::string> mode = "cloud") {
  store::Note n;
  n.cleanup_mode = std::move(mode);
  n.segments = std::move(lines);
  return n;
}

// Covers both edges of the time window and the lines that are passed over. With the time at
// 30,000, a line may end as early as 15,000 but must start before 30,000.
TEST(SearchText, TakesTheOtherSidesRecentLine) {
  struct Case {
    const char* name;
    std::vector<store::Line> lines;
    std::int64_t time;
    std::string want;
  };
  // In the first case the newest line is skipped as microphone and the older one ended 20,000 ms
  // before the time, so the search runs out of lines.
  const Case cases[] = {
      {"ended 20 s before: question alone",
       {line("system", 0, 10'000, "old line"), line("mic", 25'000, 29'000, "mine")},
       30'000,
       "price?"},
      {"ended exactly 15 s before: line and question",
       {line("system", 0, 15'000, "about the price")},
       30'000,
       "about the price price?"},
      {"a line ending after the time qualifies",
       {line("system", 29'000, 35'000, "still talking")},
       30'000,
       "still talking price?"},
      {"a line starting at the time does not",
       {line("system", 30'000, 31'000, "later")},
       30'000,
       "price?"},
      {"[Resumed] is passed over for an earlier line",
       {line("system", 20'000, 22'000, "the real line"),
        line("system", 25'000, 26'000, "[Resumed]")},
       30'000,
       "the real line price?"},
      {"microphone lines never count",
       {line("system", 1'000, 2'000, "too old"), line("mic", 28'000, 29'000, "my words")},
       30'000,
       "price?"},
  };
  // The question is "price?" throughout, so a result holding only that word means no line was
  // taken.
  for (const auto& c : cases)
    EXPECT_EQ(search_text(note_with(c.lines), c.time, "price?"), c.want) << c.name;
}

// The text is made from the id, so passages with different ids are not dropped as repeats by
// blend. An empty score leaves a passage out of the section ranking.
Passage scored(std::int64_t id, std::string source, std::optional<std::string> section,
               std::optional<float> qs, bool doc_has_questions = true) {
  Passage p = doc_passage(id, std::move(source), "text " + std::to_string(id));
  p.section = std::move(section);
  p.question_score = qs;
  p.doc_has_questions = doc_has_questions;
  return p;
}

// Reduces a result to its ids, so one comparison checks both which passages were kept and their
// order.
std::vector<std::int64_t> ids(const std::vector<Passage>& ps) {
  std::vector<std::int64_t> out;
  for (const auto& p : ps) out.push_back(p.id);
  return out;
}

// Five passages fill the five places exactly, so no case loses a passage and only the order is
// tested. A result equal to the input order 5, 1, 2, 3, 4 means no section was moved.
TEST(Blend, FocusOnClearlyBestSections) {
  struct Case {
    const char* name;
    float first;
    float second;
    std::vector<std::int64_t> want;
  };
  // Passages 1 and 3 are in section A (3 has its best score), 2 and 4 in section B (2 has its
  // best); 5 has no question score.
  const Case cases[] = {
      {"a gap under 0.02: no focus", 0.80f, 0.79f, {5, 1, 2, 3, 4}},
      {"one strong section moves to the front, best first", 0.80f, 0.70f, {3, 1, 5, 2, 4}},
      {"two strong sections both move, the first first", 0.90f, 0.75f, {3, 1, 2, 4, 5}},
      {"nothing strong enough: no focus", 0.70f, 0.60f, {5, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    // With 0.80 and 0.70, section A holds 0.75 (id 1) and 0.80 (id 3), so 3 and 1 lead and 5, 2, 4
    // keep their order. With 0.90 and 0.75, both sections lead: 3, 1 from A, then 2, 4 from B, and
    // the unscored 5 last.
    std::vector<Passage> docs = {
        scored(5, "Guide", std::nullopt, std::nullopt), scored(1, "Guide", "A", c.first - 0.05f),
        scored(2, "Guide", "B", c.second), scored(3, "Guide", "A", c.first),
        scored(4, "Guide", "B", c.second - 0.1f)};
    EXPECT_EQ(ids(blend(docs, {})), c.want) << c.name;
  }
}

// Repeats collapse within each side, but the document and the meeting passage both stay although
// their texts are equal.
TEST(Blend, RepeatedTextsCountOnce) {
  auto a = doc_passage(1, "Guide", "same");
  auto b = doc_passage(2, "Guide", "same");
  auto c = meeting_passage(3, 9, "Standup", "same");
  EXPECT_EQ(ids(blend({a, b}, {c, c})), (std::vector<std::int64_t>{1, 3}));
}

// No passage has a question score, so no section is moved and only the sharing of places decides
// the result.
TEST(Blend, MeetingShareDependsOnConfirmedDocuments) {
  std::vector<Passage> docs, meetings;
  for (int i = 0; i < 10; ++i) docs.push_back(scored(i, "Plain", std::nullopt, {}, false));
  for (int i = 0; i < 8; ++i)
    meetings.push_back(meeting_passage(100 + i, 9, "M", "m" + std::to_string(i)));
  auto unconfirmed = blend(docs, meetings);
  // Eight meeting passages are cut to five, which leaves no place for any of the ten documents.
  EXPECT_EQ(ids(unconfirmed), (std::vector<std::int64_t>{100, 101, 102, 103, 104}));
  // One confirmed passage holds min(10, 3) = 3 places for documents and leaves two for meetings.
  // The confirmed one is itself a kept plain document, so no extra pick is made.
  docs[0].confirmed = true;
  EXPECT_EQ(ids(blend(docs, meetings)), (std::vector<std::int64_t>{0, 1, 2, 100, 101}));
}

// The FAQ passages come first and would fill every document place, so a Manual passage can only
// get in through the pick.
TEST(Blend, PlainDocumentPickJoinsDocumentsWithQuestions) {
  std::vector<Passage> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(scored(i, "FAQ", "S", {}, true));
  // The weaker confirmed passage stands before the stronger one, so the pick has to be replaced
  // during the scan for the test to pass.
  auto low = scored(10, "Manual", std::nullopt, {}, false);
  low.confirmed = true;
  low.similarity = 0.4f;
  auto high = scored(11, "Manual", std::nullopt, {}, false);
  high.confirmed = true;
  high.similarity = 0.7f;
  // Has the highest similarity of all, 0.9, but is not confirmed, so it must lose to id 11 with
  // 0.7.
  auto unconfirmed = scored(12, "Manual", std::nullopt, {}, false);
  unconfirmed.similarity = 0.9f;
  docs.push_back(low);
  docs.push_back(high);
  docs.push_back(unconfirmed);
  // No room: the last kept one gives way to the pick with the best similarity.
  EXPECT_EQ(ids(blend(docs, {})), (std::vector<std::int64_t>{0, 1, 2, 3, 11}));
  // With two meeting passages: three document places, the pick last among them.
  std::vector<Passage> meetings = {meeting_passage(100, 9, "M", "a"),
                                   meeting_passage(101, 9, "M", "b")};
  // Documents first keep 0, 1, 2; the room left beside two meetings and the pick is 5 - 1 - 2 = 2,
  // so 2 gives way to 11.
  EXPECT_EQ(ids(blend(docs, meetings)), (std::vector<std::int64_t>{0, 1, 11, 100, 101}));
  // A plain document already kept: no pick.
  std::vector<Passage> mixed = {scored(20, "Manual", std::nullopt, {}, false), docs[0], high};
  // Passage 20 is plain but not confirmed, which is enough to stop the pick. All three documents
  // fit, so 11 stays in its own place and appears once.
  EXPECT_EQ(ids(blend(mixed, {})), (std::vector<std::int64_t>{20, 0, 11}));
}

// 4,503,000 ms is 75 whole minutes and 3 seconds, with no hours split off. 3,725,999 ms is 62:05
// because the last 999 ms are dropped, not rounded up.
TEST(TimeLabel, MinutesAreNotWrapped) {
  struct Case {
    std::int64_t ms;
    const char* want;
  };
  const Case cases[] = {{65'000, "Weekly sync 01:05"},
                        {0, "Weekly sync 00:00"},
                        {4'503'000, "Weekly sync 75:03"},
                        {3'725'999, "Weekly sync 62:05"}};
  for (const auto& c : cases) EXPECT_EQ(time_label("Weekly sync", c.ms), c.want) << c.ms;
  // A passage without a start time keeps its source as it was.
  auto labelled = label_with_time(
      {doc_passage(1, "Doc", "t"), meeting_passage(2, 9, "Weekly sync", "t", 65'000)});
  EXPECT_EQ(labelled[0].source, "Doc");
  EXPECT_EQ(labelled[1].source, "Weekly sync 01:05");
}

// Note 7 is the current meeting. The document passage goes too, because it has no note id to
// compare.
TEST(PassagesFromOtherMeetings, KeepsOnlyOtherMeetings) {
  auto kept =
      passages_from_other_meetings({meeting_passage(1, 7, "This", "a"), doc_passage(2, "Doc", "b"),
                                    meeting_passage(3, 8, "Other", "c")},
                                   7);
  EXPECT_EQ(ids(kept), (std::vector<std::int64_t>{3}));
}

// Checks that the cut is made in bytes but falls between characters, and that the id is written as
// a text, not a number.
TEST(PassagesJson, IdsAsTextsAndTextsCutOnACharacterBoundary) {
  const std::string two_byte = "\xc3\xa9";  // é
  struct Case {
    const char* name;
    std::string text;
    std::size_t want_bytes;
  };
  // In the third case the two-byte character fills indexes 2,047 and 2,048; index 2,048 is a
  // continuation byte, so the cut backs up to 2,047. In the fourth it fills 2,046 and 2,047, index
  // 2,048 is "z", and the cut stays.
  const Case cases[] = {
      {"short text whole", "hello", 5},
      {"3,000 ASCII bytes cut to 2,048", std::string(3'000, 'a'), 2'048},
      {"a character across bytes 2,048 and 2,049 is left out",
       std::string(2'047, 'a') + two_byte + "zz", 2'047},
      {"a character ending at byte 2,048 stays", std::string(2'046, 'a') + two_byte + "zz", 2'048},
  };
  for (const auto& c : cases) {
    auto items = passages_json({doc_passage(42, "Doc", c.text)});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["text"].get<std::string>(), c.text.substr(0, c.want_bytes)) << c.name;
  }
  EXPECT_EQ(util::to_compact(passages_json({doc_passage(42, "Doc", "t")})),
            R"([{"id":"42","source":"Doc","text":"t"}])");
}

// Compares the compact JSON text, so speaker names, texts and the oldest-first order are checked
// together.
TEST(Recent, WindowByteCapAndOrder) {
  struct Case {
    const char* name;
    std::vector<store::Line> lines;
    std::optional<std::int64_t> end;
    std::int64_t window;
    std::string want;
  };
  // One byte over the cap, so this line alone is too much.
  const std::string big(4'097, 'x');
  // Without a given end the window ends with the last line: 110,000 - 60,000 = 50,000, and the
  // first line ends at 70,000, inside it. In the third case "early" would fit the cap, but reading
  // stops at the oversized newest line before reaching it.
  const Case cases[] = {
      {"a line begun before the window but ending inside it is taken",
       {line("system", 0, 70'000, "long one"), line("mic", 100'000, 110'000, "mine")},
       std::nullopt,
       60'000,
       R"([{"speaker":"Them","text":"long one"},{"speaker":"You","text":"mine"}])"},
      {"lines after the given end are left out",
       {line("system", 1'000, 2'000, "early"), line("system", 40'000, 41'000, "late")},
       30'000,
       60'000,
       R"([{"speaker":"Them","text":"early"}])"},
      {"a newest line over 4,096 bytes gives nothing",
       {line("system", 1'000, 2'000, "early"), line("system", 3'000, 4'000, big)},
       std::nullopt,
       60'000,
       "[]"},
      {"[Resumed] is skipped",
       {line("system", 1'000, 2'000, "[Resumed]")},
       std::nullopt,
       60'000,
       "[]"},
      {"no lines", {}, std::nullopt, 60'000, "[]"},
  };
  for (const auto& c : cases) {
    auto got = recent(note_with(c.lines), c.end, c.window);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(util::to_compact(*got), c.want) << c.name;
  }
  // Another mode and no mode at all are both refused. The note has no lines, so the refusal comes
  // from the mode and not from an empty transcript.
  for (auto mode : {std::optional<std::string>("local_only"), std::optional<std::string>()})
    EXPECT_EQ(testing::failure(recent(note_with({}, mode), std::nullopt, 60'000)), KEPT_AS_HEARD);
}

// The body starts with a field of its own, so the cases also show that it is left alone and that
// blank instructions add no key, not even an empty one.
TEST(WithInstructions, OnlyNonBlankTrimmedInstructionsAreAdded) {
  struct Case {
    std::optional<std::string> given;
    const char* want;
  };
  const Case cases[] = {{std::nullopt, R"({"a":1})"},
                        {"", R"({"a":1})"},
                        {"  \t ", R"({"a":1})"},
                        {"  be brief \n", R"({"a":1,"instructions":"be brief"})"}};
  for (const auto& c : cases) {
    Json body = {{"a", 1}};
    with_instructions(body, c.given);
    EXPECT_EQ(util::to_compact(body), c.want);
  }
}

TEST(FullerForm, Cases) {
  // Speaker and mode have defaults, so a case names them only when a difference in them is what
  // should make the test fail.
  auto answer = [](std::string q, std::int64_t at, std::string speaker = "Them",
                   std::string mode = "knowledge_ai") {
    store::StoredAnswer a;
    a.question = std::move(q);
    a.asked_ms = at;
    a.speaker = std::move(speaker);
    a.mode = std::move(mode);
    return a;
  };
  struct Case {
    const char* name;
    store::StoredAnswer a, b;
    bool want;
  };
  // The first question of each case is the candidate for the fuller wording. Times of 12,000 and
  // 10,000 give a gap of 2,000, while 8,000 gives -2,000 and fails whatever the words. A gap of
  // exactly 15,000 passes and 15,001 does not.
  const Case cases[] = {
      {"longer wording 2 s later", answer("what is the price of the blue model", 12'000),
       answer("what is the price", 10'000), true},
      {"longer wording 2 s earlier", answer("what is the price of the blue model", 8'000),
       answer("what is the price", 10'000), false},
      {"every repeat found", answer("the price of it", 10'000), answer("price price price", 10'000),
       true},
      {"b without words", answer("what now then", 10'000), answer("?!", 10'000), false},
      {"same number of words", answer("what is it", 10'000), answer("what is this", 10'000), false},
      {"other speaker", answer("what is the price of it", 11'000, "You"),
       answer("what is the price", 10'000), false},
      {"other mode", answer("what is the price of it", 11'000, "Them", "ai_only"),
       answer("what is the price", 10'000), false},
      {"exactly 15 s later", answer("what is the price of it", 25'000),
       answer("what is the price", 10'000), true},
      {"more than 15 s later", answer("what is the price of it", 25'001),
       answer("what is the price", 10'000), false},
      {"under three quarters found", answer("how much does the blue one cost", 11'000),
       answer("what is the price", 10'000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fuller_form(c.a, c.b), c.want) << c.name;
}

// Note 7 is the current meeting, so its passage 4 is dropped, and passage 3 is dropped because
// "pricing" is not "Pricing".
TEST(SelectPassages, ChosenDocumentsAndOtherMeetingsOnly) {
  testing::FakeKb kb;
  kb.hits[SearchScope::Documents] = {doc_passage(1, "Pricing", "p"),
                                     doc_passage(2, "Other doc", "o"),
                                     doc_passage(3, "pricing", "case differs")};
  kb.hits[SearchScope::Meetings] = {meeting_passage(4, 7, "This meeting", "t", 1'000),
                                    meeting_passage(5, 8, "Standup", "s", 65'000)};
  // Past meetings are left unset here, which has to search them just as true would.
  auto got = select_passages(kb, "search", "keys", 7, {"Pricing"}, std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ids(*got), (std::vector<std::int64_t>{1, 5}));
  EXPECT_EQ((*got)[1].source, "Standup 01:05");
  // Documents are searched first and meetings second, each with its own call, so the indexes below
  // depend on that order.
  ASSERT_EQ(kb.calls.size(), 2u);
  EXPECT_EQ(kb.calls[0].query, "search");
  EXPECT_EQ(kb.calls[0].keywords, "keys");
  EXPECT_EQ(kb.calls[0].k, 50u);
  EXPECT_EQ(kb.calls[1].scope, SearchScope::Meetings);

  // Clears the record so that the count below belongs to this call alone. No documents are chosen,
  // yet their search still runs; only the meeting search is skipped.
  kb.calls.clear();
  auto no_meetings = select_passages(kb, "search", "keys", 7, {}, false);
  ASSERT_TRUE(no_meetings.has_value());
  EXPECT_TRUE(no_meetings->empty());
  EXPECT_EQ(kb.calls.size(), 1u);

  // The error text of the search has to come back unchanged, not replaced by an empty result.
  kb.search_error = "knowledge base locked";
  EXPECT_EQ(testing::failure(select_passages(kb, "s", "k", 7, {"Pricing"}, true)),
            "knowledge base locked");
}

}  // namespace
}  // namespace quill::ai::answers
