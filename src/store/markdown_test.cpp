/*
 * Checks the Markdown export at two levels. The clock, join and paragraph tests call the
 * formatting functions directly on values built in memory, with times chosen around the pause
 * limits. The document tests fill an in-memory store, export the note and compare the whole text
 * with a golden file. A changed format therefore needs the golden files written anew, in a run
 * that compares nothing.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "store/notes_store.h"
#include "store/test_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quill::store {
namespace {

// Golden files live beside this test; QUILL_UPDATE_GOLDEN=1 rewrites them.
void expect_golden(const std::string& name, const std::string& actual) {
  auto path =
      std::filesystem::path(quill::test::source_dir()) / "src/store/testdata/markdown" / name;
  if (const char* update = std::getenv("QUILL_UPDATE_GOLDEN");
      update && std::string(update) == "1") {
    // An update run writes and returns before the comparison, so it passes whatever the text is; a
    // second run without the variable does the checking.
    test::write_text(path, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(actual, test::read_text(path)) << "golden file " << name;
}

Line mk(std::string stream, std::int64_t start, std::int64_t end, std::string text,
        std::optional<std::string> name = std::nullopt) {
  Line l;
  l.stream = std::move(stream);
  l.start_ms = start;
  l.end_ms = end;
  l.text = std::move(text);
  l.name = std::move(name);
  return l;
}

std::vector<std::string> joined(std::vector<std::string> texts, std::string stream = "mic") {
  std::vector<Line> lines;
  std::int64_t t = 0;
  for (auto& s : texts) {
    lines.push_back(mk(stream, t, t + 1000, s));
    // Each line lasts 1,000 ms and the next starts 500 ms after it ends, far below the 2,001 ms
    // break, so only the length and sentence rules can split the result.
    t += 1500;
  }
  return transcript_paragraphs(lines);
}

TEST(Markdown, ClockForms) {
  EXPECT_EQ(format_clock(0), "0:00");
  EXPECT_EQ(format_clock(245'000), "4:05");
  EXPECT_EQ(format_clock(3'599'999), "59:59");
  EXPECT_EQ(format_clock(3'600'000), "1:00:00");
  EXPECT_EQ(format_clock(3'723'000), "1:02:03");
}

TEST(Markdown, SentenceRepairsAtLineJoins) {
  struct Case {
    std::vector<std::string> texts;
    std::string expected;
  };
  // Besides the repair at the seam, the start of each case goes through the capital at paragraph
  // start, hence "So we call the team" from "so we call the". "iPhone" is spared by its capital
  // second letter.
  const Case cases[] = {
      {{"I went to the.", "Store was closed."}, "You (0:00): I went to the store was closed."},
      {{"We talked about it.", "and then left"}, "You (0:00): We talked about it and then left"},
      {{"Apples, pears etc.", "and more"}, "You (0:00): Apples, pears etc. and more"},
      {{"I don't.", "think so"}, "You (0:00): I don't think so"},
      {{"Get Plan B.", "and go"}, "You (0:00): Get Plan B. And go"},
      {{"Version 3.", "is out"}, "You (0:00): Version 3. is out"},
      {{"I spoke with the", "Group"}, "You (0:00): I spoke with the group"},
      {{"I spoke with", "Anna"}, "You (0:00): I spoke with Anna"},
      {{"Ask Anna later and call the", "Anna"}, "You (0:00): Ask Anna later and call the Anna"},
      {{"so we call the", "Team"}, "You (0:00): So we call the team"},
      {{"we met and", "They agreed"}, "You (0:00): We met and they agreed"},
      {{"I went home", "The door was open"}, "You (0:00): I went home the door was open"},
      {{"we drove to", "The coast"}, "You (0:00): We drove to the coast"},
      {{"we drove to", "Paris"}, "You (0:00): We drove to Paris"},
      {{"Really?", "yes"}, "You (0:00): Really? Yes"},
      {{"It was \u201Cgreat!\u201D", "indeed"}, "You (0:00): It was \u201Cgreat!\u201D Indeed"},
      {{"wait \u2014", "\u2014 and then"}, "You (0:00): Wait \u2014 and then"},
      {{"iPhone sales.", "are up"}, "You (0:00): iPhone sales are up"},
      {{"\u4F60\u597D", "\u4E16\u754C"}, "You (0:00): \u4F60\u597D\u4E16\u754C"},
  };
  for (const auto& c : cases) {
    auto p = joined(c.texts);
    ASSERT_EQ(p.size(), 1u) << c.expected;
    EXPECT_EQ(p[0], c.expected);
  }
}

TEST(Markdown, ParagraphBreaksByGapSpeakerAndLength) {
  // The resume marker starts the moment the line before it ends, so it is its text and not a pause
  // that sets it apart; the speaker after it is labelled anew.
  std::vector<Line> lines = {
      mk("mic", 0, 1000, "First point."),
      mk("mic", 3000, 4000, "Joined by gap."),     // 2,000 ms: may join
      mk("mic", 6001, 7000, "New paragraph."),     // 2,001 ms: unlabelled
      mk("mic", 27001, 28000, "Labelled again."),  // 20,001 ms: labelled
      mk("system", 28000, 29000, "[Resumed]"),
      mk("mic", 29000, 30000, "After the break."),
      mk("system", 30000, 31000, "Hello.", "Anna"),
  };
  EXPECT_EQ(transcript_paragraphs(lines),
            (std::vector<std::string>{"You (0:00): First point. Joined by gap.", "New paragraph.",
                                      "You (0:27): Labelled again.", "\u2014 Resumed \u2014",
                                      "You (0:29): After the break.", "Anna (0:30): Hello."}));

  // Three finished sentences end a paragraph; an unfinished one carries on up to 179 words.
  auto p = joined({"One.", "Two.", "Three.", "Four."});
  // "Four." finds three words with an end mark in the group and opens a second one, without a
  // label as the pause was short.
  EXPECT_EQ(p, (std::vector<std::string>{"You (0:00): One. Two. Three.", "Four."}));
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "word ";
  // "and" is the 61st word: beyond the 59 of a finished text but within the 179 of an unfinished
  // one, so the next line joins. With " done." added the text is finished at 62 words and the next
  // line must split off.
  sixty += "and";
  auto long_unfinished = joined({sixty, "more words follow."});
  EXPECT_EQ(long_unfinished.size(), 1u);
  auto long_finished = joined({sixty + " done.", "Next."});
  EXPECT_EQ(long_finished.size(), 2u);
  // A paragraph that continues an unfinished sentence is not capitalised.
  std::vector<Line> split = {mk("mic", 0, 1000, "we were going to"),
                             mk("mic", 3500, 4000, "go there.")};
  EXPECT_EQ(transcript_paragraphs(split),
            (std::vector<std::string>{"You (0:00): We were going to", "go there."}));
}

class MarkdownStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NotesStore::open(":memory:");
    ASSERT_TRUE(s);
    store.emplace(std::move(*s));
    note = *store->create_note("ignored title", 0);
  }
  std::optional<NotesStore> store;
  std::int64_t note = 0;
};

// A note that exists but has no written notes and an id that was never made give the same empty
// result, not an error.
TEST_F(MarkdownStoreTest, NothingWithoutNotes) {
  EXPECT_EQ(*store->note_markdown(note), std::nullopt);
  EXPECT_EQ(*store->note_markdown(999), std::nullopt);
}

// The summary is set although sections exist, to show that it is dropped from the document. The
// two highlights lie 1 ms apart on either side of the hour, the second action item has no due
// date, and the second answer has no sources.
TEST_F(MarkdownStoreTest, FullDocument) {
  NoteOutput o;
  o.title = "Launch review";
  o.type = "meeting";
  o.summary = {"Hidden because there are sections"};
  o.decisions = {"Ship on Friday"};
  o.action_items = {{"Send the deck", "Anna", "Friday", 5000},
                    {"Book a room", "", std::nullopt, std::nullopt}};
  o.open_questions = {"Budget?"};
  o.highlights = {{3'599'999, "Almost an hour"}, {3'600'000, "The hour"}};
  o.overview = "A short *overview*.";
  o.sections = {{"Plan", {{"Ship it", {"Friday", "Saturday"}}, {"Tell Anna", {}}}}};
  ASSERT_TRUE(store->save_notes(note, o, "m", 0));
  ASSERT_TRUE(store->set_thoughts(note, "Remember the budget"));
  ASSERT_TRUE(store->add_answer(note, {245'000,
                                       "You",
                                       "Screen: chart",
                                       "It shows growth.",
                                       {{"report.pdf", 3u}, {"Weekly meeting", std::nullopt}},
                                       "screen"}));
  ASSERT_TRUE(store->add_answer(note, {250'000, "Anna", "When?", "Friday.", {}, "live"}));
  // This line and the next are 500 ms apart, so they share a paragraph, and the period after "the"
  // goes along with the capital of "Store".
  auto a = *store->add_segment(note, {"mic", "so we went to the.", 0, 2000, 1.0f});
  ASSERT_TRUE(store->add_segment(note, {"mic", "Store and.", 2500, 4000, 1.0f}));
  auto s1 = *store->add_segment(note, {"system", "sounds good", 5000, 6000, 1.0f});
  ASSERT_TRUE(store->add_segment(note, {"system", "[Resumed]", 70'000, 70'000, 1.0f}));
  auto s2 = *store->add_segment(note, {"system", "Back again.", 71'000, 72'000, 1.0f});
  // Only the two spoken system lines get a speaker; the marker needs none, because its text
  // decides its label.
  ASSERT_TRUE(store->set_speakers(note, {{s1, 2}, {s2, 2}}));
  ASSERT_TRUE(store->rename_speakers(note, {{2, "Ben"}}));
  (void)a;
  auto md = store->note_markdown(note);
  ASSERT_TRUE(md && *md);
  expect_golden("full.md", **md);
}

// Covers values that are present but blank, and the summary in its list form, which needs a note
// without sections.
TEST_F(MarkdownStoreTest, MinimalDocument) {
  NoteOutput o;
  o.title = "Quick memo";
  o.type = "memo";
  o.summary = {"One point"};
  o.overview = "";
  ASSERT_TRUE(store->save_notes(note, o, "none", 0));
  ASSERT_TRUE(store->connection().execute("UPDATE notes SET thoughts = '' WHERE id = ?1", note));
  auto md = store->note_markdown(note);
  ASSERT_TRUE(md && *md);
  expect_golden("minimal.md", **md);
}

}  // namespace
}  // namespace quill::store
