/*
 * Tests renaming, merging and suggesting speakers and keeping participants, with a new in-memory
 * store and one note for each test. The fixture's helpers add lines and notes output through
 * NotesStore, then read the tables with plain SQL, so a test sees what was really stored and not
 * only what the store's own getters return.
 */
#include <gtest/gtest.h>

#include "store/notes_store.h"
#include "store/test_fixtures.h"
#include "util/text.h"

namespace quill::store {
namespace {

class SpeakersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::pin_utc();
    auto s = NotesStore::open(":memory:");
    ASSERT_TRUE(s);
    store.emplace(std::move(*s));
    note = *store->create_note("m", 1741132800000);
  }
  // Adds a segment spoken by `speaker` and returns its id, so a test can later ask speaker_of
  // whether a merge moved it.
  std::int64_t line(std::int64_t speaker) {
    auto id = *store->add_segment(note, {"system", "words", 0, 1, 1.0f});
    EXPECT_TRUE(store->set_speakers(note, {{id, speaker}}));
    return id;
  }
  std::optional<std::int64_t> speaker_of(std::int64_t line_id) {
    return *store->connection().query_value<std::optional<std::int64_t>>(
        "SELECT speaker FROM segments WHERE id = ?1", line_id);
  }
  std::vector<std::pair<std::int64_t, std::string>> names() {
    std::vector<std::pair<std::int64_t, std::string>> out;
    auto stmt = store->connection().prepare(
        "SELECT idx, name FROM speakers WHERE note_id = ?1 ORDER BY idx");
    EXPECT_TRUE(stmt->bind(1, note));
    while (*stmt->step()) out.emplace_back(*stmt->int64(0), *stmt->text(1));
    return out;
  }
  void save_notes(const NoteOutput& out) { ASSERT_TRUE(store->save_notes(note, out, "m", 0)); }
  // Returns the stored text as it is, so JSON columns are compared exactly, key order included.
  // `col` goes into the SQL unquoted and must be a plain column name.
  std::string column(const char* col) {
    return *store->connection().query_value<std::string>(
        fmt::format("SELECT {} FROM note_outputs WHERE note_id = ?1", col), note);
  }

  // Filled by SetUp, because a store comes from open(), which can fail.
  std::optional<NotesStore> store;
  std::int64_t note = 0;
};

NoteOutput notes_mentioning(std::vector<std::string> summary, std::vector<ActionItem> items = {}) {
  NoteOutput o;
  o.title = "t";
  o.type = "meeting";
  o.summary = std::move(summary);
  o.action_items = std::move(items);
  return o;
}

TEST_F(SpeakersTest, RenameIntoAnExistingNameMerges) {
  auto a = line(1);
  auto b = line(2);
  ASSERT_TRUE(store->rename_speakers(note, {{1, "Anna"}}));
  // Number 2 has no name yet, so the notes call it "Speaker 2", the name the rename falls back on.
  // "Speaker 20" must not be taken for it.
  save_notes(notes_mentioning({"Speaker 2 agreed with Anna", "Speaker 20 stayed"},
                              {{"Ask Speaker 2", "Speaker 2", std::nullopt, std::nullopt}}));
  // Anna already belongs to 1, so 2 gives way: its line moves to 1 and its name row goes.
  ASSERT_TRUE(store->rename_speakers(note, {{2, "Anna"}}));
  EXPECT_EQ(speaker_of(a), 1);
  EXPECT_EQ(speaker_of(b), 1);
  EXPECT_EQ(names(), (std::vector<std::pair<std::int64_t, std::string>>{{1, "Anna"}}));
  EXPECT_EQ(column("summary"), R"(["Anna agreed with Anna","Speaker 20 stayed"])");
  // The action item's owner follows; its text keeps the words; the to-do text is rewritten.
  EXPECT_EQ(column("action_items"), R"([{"text":"Ask Speaker 2","owner":"Anna"}])");
  EXPECT_EQ(*store->connection().query_value<std::string>("SELECT text || '/' || owner FROM todos"),
            "Ask Anna/Anna");
}

TEST_F(SpeakersTest, SwapInOneRequestDoesNotMerge) {
  auto a = line(1);
  auto b = line(2);
  ASSERT_TRUE(store->rename_speakers(note, {{1, "Anna"}, {2, "Ben"}}));
  save_notes(notes_mentioning({"Anna asked Ben"}));
  // Each new name is still held by the other number when the request starts. This passes only
  // because both names are stored before equal ones are looked for, and because the texts go
  // through tokens.
  ASSERT_TRUE(store->rename_speakers(note, {{1, "Ben"}, {2, "Anna"}}));
  EXPECT_EQ(names(), (std::vector<std::pair<std::int64_t, std::string>>{{1, "Ben"}, {2, "Anna"}}));
  EXPECT_EQ(speaker_of(a), 1);
  EXPECT_EQ(speaker_of(b), 2);
  EXPECT_EQ(column("summary"), R"(["Ben asked Anna"])");
}

TEST_F(SpeakersTest, TwoNumbersGivenOneNameMergeIntoTheEarlier) {
  auto a = line(1);
  auto b = line(2);
  // Both numbers get the name in one request. The last pair is checked first, so 2 merges into 1
  // and not the other way round.
  ASSERT_TRUE(store->rename_speakers(note, {{1, "Cara"}, {2, "Cara"}}));
  EXPECT_EQ(names(), (std::vector<std::pair<std::int64_t, std::string>>{{1, "Cara"}}));
  EXPECT_EQ(speaker_of(a), 1);
  EXPECT_EQ(speaker_of(b), 1);
}

TEST_F(SpeakersTest, WholeWordRenameAndUnreadableColumnsKept) {
  line(1);
  ASSERT_TRUE(store->rename_speakers(note, {{1, "Anna"}}));
  // The apostrophe ends the word in "Anna's", so that one is renamed, while "Annabel's" is a
  // longer word and stays.
  NoteOutput out = notes_mentioning({"Anna's point, not Annabel's"},
                                    {{"Call Anna", "Anna", std::nullopt, std::nullopt}});
  out.overview = "Anna led.";
  out.sections = {{"Anna", {{"Anna said", {"Anna again"}}}}};
  save_notes(out);
  // A damaged column must survive a rename untouched.
  ASSERT_TRUE(store->connection().execute(
      "UPDATE note_outputs SET decisions = 'not json, mentions Anna' WHERE note_id = ?1", note));
  ASSERT_TRUE(store->rename_speakers(note, {{1, "Cara"}}));
  EXPECT_EQ(column("summary"), R"(["Cara's point, not Annabel's"])");
  EXPECT_EQ(column("decisions"), "not json, mentions Anna");
  EXPECT_EQ(column("overview"), "Cara led.");
  EXPECT_EQ(column("sections"),
            R"([{"heading":"Cara","bullets":[{"text":"Cara said","sub":["Cara again"]}]}])");
  EXPECT_EQ(column("action_items"), R"([{"text":"Call Anna","owner":"Cara"}])");
}

TEST_F(SpeakersTest, RenameWithoutNotesOnlyTouchesSpeakers) {
  line(3);
  ASSERT_TRUE(store->rename_speakers(note, {{3, "Dee"}}));
  EXPECT_EQ(names(), (std::vector<std::pair<std::int64_t, std::string>>{{3, "Dee"}}));
  // There is no note 999, so storing the name fails and the rename reports it instead of leaving a
  // name without a note.
  EXPECT_FALSE(store->rename_speakers(999, {{1, "X"}}));  // foreign key
}

TEST_F(SpeakersTest, SuggestionsAndNamesAcrossMeetings) {
  ASSERT_TRUE(store->suggest_speakers(note, {{1, "Maybe Anna"}}));
  // The same number again: the second suggestion must replace the first.
  ASSERT_TRUE(store->suggest_speakers(note, {{1, "Maybe Ben"}}));
  auto l = line(1);
  EXPECT_EQ((*store->get_note(note))->segments[0].suggestion, "Maybe Ben");
  (void)l;
  auto other = *store->create_note("o", 1);
  ASSERT_TRUE(store->rename_speakers(other, {{1, "Zed"}}));
  // Number 2 has no line in this note and can be named all the same. Zed is now in two notes but
  // is listed once.
  ASSERT_TRUE(store->rename_speakers(note, {{1, "Anna"}, {2, "Zed"}}));
  EXPECT_EQ(*store->speaker_names(), (std::vector<std::string>{"Anna", "Zed"}));
}

TEST_F(SpeakersTest, ParticipantsFlagsOnlyTurnOn) {
  // Only Anna and Ben are added; "anna" here and "ANNA" in the next call count as the Anna already
  // there.
  ASSERT_TRUE(store->add_people(note, {"Anna", "anna", "Ben"}));
  ASSERT_TRUE(store->add_people(note, {"ANNA"}));
  // Anna is matched and marked as having spoken because of her one span; Me Myself and Dan are new
  // and come after Ben.
  ASSERT_TRUE(store->save_participants(
      note, {{{"Anna", false}, {"Me Myself", true}, {"Dan", false}}, {{"Anna", 0, 100}}}));
  // The same people with no spans and no user flag: neither flag may go back to 0, and the span
  // count stays at 1.
  ASSERT_TRUE(store->save_participants(note, {{{"Anna", false}, {"Me Myself", false}}, {}}));
  auto got = (*store->get_note(note))->participants;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "Anna");
  EXPECT_EQ(got[0].origin, "picked");
  EXPECT_TRUE(got[0].spoke);
  EXPECT_EQ(got[2].name, "Me Myself");
  EXPECT_TRUE(got[2].me);
  EXPECT_EQ(got[3].origin, "platform");
  EXPECT_EQ(*store->participants(note), (std::vector<std::string>{"Anna", "Ben", "Dan"}));
  EXPECT_EQ(*store->connection().query_value<std::int64_t>("SELECT COUNT(*) FROM speaking_spans"),
            1);
}

TEST_F(SpeakersTest, KnownPeopleOncePerNameNewestFirst) {
  auto older = *store->create_note("old", 1);
  auto newer = *store->create_note("new", 5);
  // Anna is in both notes and ranks by the newer one, started at 5, ahead of Zoe, who is only in
  // the one started at 1.
  ASSERT_TRUE(store->add_people(older, {"Anna", "Zoe"}));
  ASSERT_TRUE(store->add_people(newer, {"anna"}));
  // The user's own row must not count as a known person, which is why two names are expected and
  // not three.
  ASSERT_TRUE(store->save_participants(newer, {{{"Me", true}}, {}}));
  auto people = store->known_people();
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 2u);
  // The two notes spell the name differently; the test accepts either spelling.
  EXPECT_EQ(util::to_lower((*people)[0]), "anna");
  EXPECT_EQ((*people)[1], "Zoe");
}

}  // namespace
}  // namespace quill::store
