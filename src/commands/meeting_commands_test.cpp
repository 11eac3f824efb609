// The meeting and speaker commands through the dispatcher, over a real "notes.db".
#include "commands/meeting_commands.h"

#include <map>

#include <gtest/gtest.h>

#include "capture/notes.h"
#include "commands/store_fixture.h"

namespace quill::commands {
namespace {

using store::NotesStore;
using util::Json;

// Helpers seed the real store directly and read its rows back, so a test depends on no command but
// the ones it calls. The event recorder and the dispatcher's `call` come from the base fixture.
class MeetingCommands : public testing::StoreCommands {
 protected:
  // Meetings made here all share one start time, so tests that care about list order pass their
  // own times to create_note. The result is dereferenced at once because a failed insert leaves
  // nothing to test.
  std::int64_t meeting(const std::string& title = "Sync") {
    return *with([&](NotesStore& s) { return s.create_note(title, 1'741'132'800'000); });
  }
  // A line of the other side of the call by speaker `number`.
  void line(std::int64_t note, std::int64_t number) {
    // ASSERT_* needs a function returning void, which this lambda is. A failure leaves the lambda,
    // not the calling test.
    with([&](NotesStore& s) {
      auto id = s.add_segment(note, {"system", "words", 0, 1, 1.0f});
      ASSERT_TRUE(id.has_value());
      // The pair joins the id of the segment just added to the speaker number, so the segment has
      // to exist first.
      ASSERT_TRUE(s.set_speakers(note, {{*id, number}}).has_value());
    });
  }
  std::vector<std::pair<std::int64_t, std::string>> speaker_rows(std::int64_t note) {
    return with([&](NotesStore& s) {
      std::vector<std::pair<std::int64_t, std::string>> out;
      auto stmt =
          s.connection().prepare("SELECT idx, name FROM speakers WHERE note_id = ?1 ORDER BY idx");
      // EXPECT rather than ASSERT, because this lambda returns a vector and ASSERT_* compiles only
      // where the return type is void.
      EXPECT_TRUE(stmt->bind(1, note));
      while (*stmt->step()) out.emplace_back(*stmt->int64(0), *stmt->text(1));
      return out;
    });
  }
  // Keeps SQL NULL apart from an empty string: NULL comes back as JSON null, so a test can tell
  // cleared thoughts from blank ones.
  Json thoughts(std::int64_t note) {
    auto text = with([&](NotesStore& s) {
      return *s.connection().query_value<std::optional<std::string>>(
          "SELECT thoughts FROM notes WHERE id = ?1", note);
    });
    return text ? Json(*text) : Json(nullptr);
  }
  void participants(std::int64_t note, std::vector<std::string> names) {
    store::CallPeople people;
    for (auto& n : names) people.people.push_back({std::move(n), false});
    with([&](NotesStore& s) { ASSERT_TRUE(s.save_participants(note, people).has_value()); });
  }
};

TEST_F(MeetingCommands, RenameSpeakersTrimsDropsBlanksAndAnnounces) {
  record("note_updated");
  const auto note = meeting();
  line(note, 1);
  line(note, 2);
  line(note, 3);
  // The raw string hands the escapes to the JSON parser, which turns them into a real tab and an
  // ideographic space. Trimming therefore has to cover white space beyond ASCII, or speaker 2
  // would keep a row.
  auto r = call("rename_speakers",
                {{"noteId", note}, {"names", Json::parse(R"([[1, "  Anna\t"], [2, " \u3000 "],
                                                               [3, "Bo"]])")}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(speaker_rows(note),
            (std::vector<std::pair<std::int64_t, std::string>>{{1, "Anna"}, {3, "Bo"}}));
  // One event covers the whole call, however many names it carried.
  auto sent = events("note_updated");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json(note));  // the bare id, not an object
}

TEST_F(MeetingCommands, RenameSpeakersWithOnlyBlankNamesStillAnnounces) {
  record("note_updated");
  const auto note = meeting();
  line(note, 1);
  ASSERT_TRUE(
      call("rename_speakers", {{"noteId", note}, {"names", Json::parse(R"([[1, "  "]])")}}));
  EXPECT_TRUE(speaker_rows(note).empty());
  EXPECT_EQ(events("note_updated").size(), 1u);
}

TEST_F(MeetingCommands, RenameSpeakersRefusesMisshapenPairsBeforeTheStore) {
  record("note_updated");
  const auto note = meeting();
  line(note, 1);
  // In turn: a pair too short, a pair too long, a number given as text, a fractional number, a
  // null name, and an object in place of the list. Only the start of the message is compared, as
  // the reason after it may differ for each shape.
  for (const char* names : {R"([[1]])", R"([[1, "A", 2]])", R"([["1", "A"]])", R"([[1.5, "A"]])",
                            R"([[1, null]])", R"({"1": "A"})"}) {
    auto r = call("rename_speakers", {{"noteId", note}, {"names", Json::parse(names)}});
    ASSERT_FALSE(r.has_value()) << names;
    EXPECT_TRUE(r.error().starts_with("invalid args `names` for command `rename_speakers`"))
        << r.error();
  }
  // The names are a valid empty list here, so the refusal can come only from the fractional
  // meeting id.
  auto fraction = call("rename_speakers", {{"noteId", 1.5}, {"names", Json::array()}});
  ASSERT_FALSE(fraction.has_value());
  EXPECT_TRUE(fraction.error().starts_with("invalid args `noteId`")) << fraction.error();
  EXPECT_TRUE(events("note_updated").empty());
}

TEST_F(MeetingCommands, ParticipantsFirstThenOtherSpeakerNamesExactly) {
  const auto a = meeting("A");
  const auto b = meeting("B");
  line(b, 1);
  line(b, 2);
  line(b, 3);
  ASSERT_TRUE(
      call("rename_speakers",
           {{"noteId", b}, {"names", Json::parse(R"([[1, "Zoe"], [2, "anna"], [3, "Kim"]])")}}));
  // Saved out of alphabetical order on purpose: the answer must keep the participants as saved,
  // while the speaker names after them are sorted by byte, which puts "Zoe" before "anna".
  participants(a, {"Kim", "Anna"});
  auto r = call("get_participants", {{"noteId", a}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // "Kim" is a participant and a speaker: listed once, among the participants; "anna" differs
  // from "Anna" in case only, so both are listed.
  EXPECT_EQ(*r, Json::parse(R"(["Kim", "Anna", "Zoe", "anna"])"));

  // A meeting without participants gets just the speaker names. "Anna" is missing because she is a
  // participant of meeting A and no speaker anywhere: participants of other meetings aren't
  // offered.
  const auto empty = meeting("C");
  EXPECT_EQ(*call("get_participants", {{"noteId", empty}}),
            Json::parse(R"(["Kim", "Zoe", "anna"])"));
}

TEST_F(MeetingCommands, ThoughtsLoseOnlySpacesAtTheEnds) {
  const auto note = meeting();
  struct Case {
    const char* text;
    Json stored;
  };
  // In the first case the two leading spaces go, but the space before the line break stays because
  // the break is the last character. Text of spaces alone ends up empty and is stored as NULL.
  const Case cases[] = {{"  plan \n", Json("plan \n")}, {"\n\n", Json("\n\n")}, {"   ", nullptr}};
  for (const auto& c : cases) {
    auto r = call("save_note_thoughts", {{"noteId", note}, {"text", c.text}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(thoughts(note), c.stored) << c.text;
  }
  // An unknown meeting changes nothing and is no failure.
  EXPECT_TRUE(call("save_note_thoughts", {{"noteId", 999}, {"text", "x"}}).has_value());
}

TEST_F(MeetingCommands, PeoplePickedOncePerNameWhateverTheCase) {
  EXPECT_EQ(*call("known_people"), Json::array());
  const auto note = meeting();
  participants(note, {"Anna"});
  // "ANNA" matches the saved "Anna", whose first spelling is kept, so only "Bo" is new.
  ASSERT_TRUE(call("add_note_people", {{"noteId", note}, {"names", {"ANNA", "Bo"}}}));
  EXPECT_EQ(*call("get_participants", {{"noteId", note}}), Json::parse(R"(["Anna", "Bo"])"));
  auto known = call("known_people");
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->size(), 2u);
}

TEST_F(MeetingCommands, NoteAndListReadTheStore) {
  EXPECT_EQ(*call("list_notes"), Json::array());
  const auto older = meeting("Older");
  // Starts 100 seconds after the older meeting, which puts it first in the list although it was
  // also added last.
  with([&](NotesStore& s) { return s.create_note("Newer", 1'741'132'900'000); });
  auto list = call("list_notes");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["title"], "Newer");
  auto note = call("get_note", {{"id", older}});
  ASSERT_TRUE(note.has_value()) << note.error();
  EXPECT_EQ((*note)["title"], "Older");
  // An unknown id answers null and is not an error.
  EXPECT_EQ(*call("get_note", {{"id", 4242}}), nullptr);
}

// A meeting left "recording" by a stop that couldn't save its end is no meeting catching up:
// the list marks it, and only it.
TEST_F(MeetingCommands, AMeetingNoRecorderHoldsIsListedUnfinished) {
  const auto finishing = meeting("Being finished");
  const auto left = meeting("Left behind");
  const auto ready = meeting("Done");
  with([&](NotesStore& s) { return s.finish_note(ready, 1'741'132'860'000, 60'000); });
  // A named object, so it lives until the test ends; a temporary would be destroyed before the
  // list is read. It is the one difference between the first two meetings, neither of which is
  // finished.
  notes::Busy busy(finishing);
  auto list = call("list_notes");
  ASSERT_TRUE(list.has_value()) << list.error();
  std::map<std::int64_t, bool> unfinished;
  // A row without the key counts as not unfinished, so the test holds whether the command omits
  // the flag or sends false.
  for (const auto& row : *list) unfinished[row["id"]] = row.value("unfinished", false);
  EXPECT_EQ(unfinished,
            (std::map<std::int64_t, bool>{{finishing, false}, {left, true}, {ready, false}}));
}

// With "limit" the list comes a page at a time with the cursor of the next; the filters go to
// the store.
TEST_F(MeetingCommands, ListPagesCarryTheNextCursorAndTheFilters) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(*with([&](NotesStore& s) {
      // Starts are one millisecond apart, so newest first runs from ids[4] down to ids[0]. Only
      // ids[3] has the title the search below looks for.
      return s.create_note(i == 3 ? "Budget" : "Sync", 1'741'132'800'000 + i);
    }));
  auto first = call("list_notes", {{"limit", 2}});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ((*first)["notes"].size(), 2u);
  EXPECT_EQ((*first)["notes"][0]["id"], ids[4]);
  ASSERT_TRUE((*first)["next"].is_string());
  // The first page took ids[4] and ids[3], so the cursor resumes at ids[2]. Three rows are left
  // for a limit of 5, which makes this the last page and its cursor null.
  auto rest = call("list_notes", {{"limit", 5}, {"cursor", (*first)["next"]}});
  ASSERT_TRUE(rest.has_value()) << rest.error();
  ASSERT_EQ((*rest)["notes"].size(), 3u);
  EXPECT_EQ((*rest)["notes"][0]["id"], ids[2]);
  EXPECT_EQ((*rest)["next"], nullptr);
  // Null for the cursor and the project means the same as leaving them out, and the search finds
  // "Budget" from lower-case letters.
  auto found = call("list_notes", {{"limit", 5},
                                   {"cursor", nullptr},
                                   {"search", "budget"},
                                   {"projectId", nullptr},
                                   {"leaveOut", ids[0]}});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ((*found)["notes"].size(), 1u);
  EXPECT_EQ((*found)["notes"][0]["id"], ids[3]);

  struct Refused {
    Json args;
    const char* error;
  };
  // 0 and 2001 sit just outside the accepted range. The cursor "7" has the right JSON type, so it
  // is refused for its content.
  for (const auto& c : std::vector<Refused>{
           {{{"limit", 0}},
            "invalid args `limit` for command `list_notes`: a page holds 1 to 2000 rows"},
           {{{"limit", 2001}},
            "invalid args `limit` for command `list_notes`: a page holds 1 to 2000 rows"},
           {{{"limit", 2}, {"cursor", "7"}},
            "invalid args `cursor` for command `list_notes`: not a page cursor"},
       }) {
    auto r = call("list_notes", c.args);
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(MeetingCommands, WithoutTheStoreRegisteredNothingRuns) {
  // This application doesn't come from the fixture and has no store in its state, so the command
  // is found but stops at fetching the store.
  testing::CommandApp bare;
  auto r = bare.call("known_people");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "state `store` of command `known_people` is not registered");
}

}  // namespace
}  // namespace quill::commands
