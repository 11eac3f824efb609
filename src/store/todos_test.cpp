/*
 * Drives a to-do store through its public methods, then reads back rows, event histories and open
 * suggestions to see what was really written. The base fixture opens the store on an in-memory
 * database with a hand-driven clock, so timestamps can be compared exactly. A second fixture
 * builds on it with two meetings a day apart and one to-do from the earlier one. Done and due
 * suggestions are proposed from the later meeting, then listed and accepted or dismissed, and
 * accepting one changes the to-do itself.
 */
#include <gtest/gtest.h>

#include "store/notes_store.h"
#include "store/test_fixtures.h"
#include "util/clock.h"

namespace quill::store {
namespace {

// Midnight UTC on Sunday 2025-06-01, 88 days after MEETING_DAY. The gap shows whether a relative
// date was worked out from the meeting or from the clock.
constexpr std::int64_t TODAY = 1748736000000;
constexpr std::int64_t MEETING_DAY = 1741132800000;  // Wednesday 2025-03-05, UTC

// GoogleTest builds a new fixture object for each test, so each one starts with an empty database
// and the clock back at TODAY.
class TodosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::pin_utc();
    // The store gets the clock's address, not a copy, so a later clock.advance() changes the times
    // it writes.
    auto s = NotesStore::open(":memory:", &clock);
    ASSERT_TRUE(s);
    store.emplace(std::move(*s));
  }
  // Adds a to-do with no note, due date or time offset. It uses EXPECT because ASSERT macros
  // return without a value and can't be used in a function that returns one.
  std::int64_t add(std::string text) {
    auto id = store->add_todo(std::nullopt, text, std::nullopt, std::nullopt);
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  // Reads one column straight from the table, past the store's own listing. SQL can bind values
  // but not column names, so the name is formatted in and only the id is bound. Use std::optional
  // as T where NULL is a valid answer.
  template <class T>
  T col(const char* column, std::int64_t id) {
    return *store->connection().query_value<T>(
        fmt::format("SELECT {} FROM todos WHERE id = ?1", column), id);
  }
  // Reduces a to-do's history to its event kinds, in the order the store returns them, so one
  // comparison checks both what was logged and what was not.
  std::vector<std::string> kinds(std::int64_t id) {
    std::vector<std::string> out;
    auto events = store->todo_events(id);
    for (auto& e : *events) out.push_back(e.kind);
    return out;
  }

  // Must stay declared before store: members are destroyed in reverse order, so the clock outlives
  // the store that points to it.
  util::FakeClock clock{util::Clock::WallTime(std::chrono::milliseconds(TODAY))};
  std::optional<NotesStore> store;
};

TEST_F(TodosTest, AddTrimsPositionsAndRefuses) {
  auto first = add("  Buy milk  ");
  EXPECT_EQ(col<std::string>("text", first), "Buy milk");
  EXPECT_EQ(col<double>("position", first), 1.0);
  auto second = add("b");
  auto gone = add("c");
  // Positions so far are 1, 2 and 3. Moving the third to 7 and deleting it still puts the next
  // to-do at 8, so deleted rows count towards the highest position.
  ASSERT_TRUE(store->move_todo(gone, 7));
  ASSERT_TRUE(store->set_todos_status({{gone, "deleted"}}));
  EXPECT_EQ(col<double>("position", add("d")), 8.0);
  (void)second;

  auto empty = store->add_todo(std::nullopt, " \t ", std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Invalid parameter name: empty to-do");
  // Well formed, but February has no 30th: the date must exist in the calendar, not just match the
  // pattern.
  auto bad = store->add_todo(std::nullopt, "x", "2025-02-30", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid parameter name: bad date 2025-02-30");
  // The four are the first, b, c and d. The deleted one keeps its row, and the two refused calls
  // inserted nothing.
  EXPECT_EQ(*store->connection().query_value<std::int64_t>("SELECT COUNT(*) FROM todos"), 4);

  // A date typed without padding is stored in the form every reader compares with.
  auto dated = store->add_todo(5, "dated", "2025-3-4", 1200);
  ASSERT_TRUE(dated);
  EXPECT_EQ(col<std::string>("due_date", *dated), "2025-03-04");
  auto events = *store->todo_events(*dated);
  ASSERT_EQ(events.size(), 1u);
  // The created event records the note and the offset but not the due date. Doubled braces are
  // fmt's escape for literal ones.
  EXPECT_EQ(
      util::to_compact(events[0].to_json()),
      fmt::format(
          R"({{"at":{},"actor":"me","kind":"created","detail":{{"note_id":5,"at_ms":1200}}}})",
          TODAY));
}

TEST_F(TodosTest, EditAndOwnerWriteEventsEvenWhenUnchanged) {
  auto id = add("Ask me about the meeting");
  // The same text still counts as an edit and logs an event with equal "from" and "to". Status and
  // due date changes differ: they log nothing when the value stays the same.
  ASSERT_TRUE(store->edit_todo(id, "Ask me about the meeting"));
  // Handing the to-do to someone else also rewrites its text, so "me" becomes "Anna".
  ASSERT_TRUE(store->set_todo_owner(id, "Anna"));
  EXPECT_EQ(col<std::string>("text", id), "Ask Anna about the meeting");
  ASSERT_TRUE(store->set_todo_owner(id, "Anna"));
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"created", "edited", "owner", "owner"}));
  auto events = *store->todo_events(id);
  EXPECT_EQ(util::to_compact(events[1].detail),
            R"({"from":"Ask me about the meeting","to":"Ask me about the meeting"})");
  EXPECT_EQ(col<std::int64_t>("user_edited", id), 1);
  EXPECT_EQ(store->set_todo_owner(id, "  ").error().text(), "Invalid parameter name: empty owner");
  EXPECT_EQ(store->edit_todo(999, "x").error().text(), "Query returned no rows");
  EXPECT_EQ(store->set_todo_owner(999, "x").error().text(), "Query returned no rows");
}

TEST_F(TodosTest, StatusChangesAreAllOrNothing) {
  auto a = add("a");
  auto b = add("b");
  // The first change is valid, but the unknown status in the second rejects the whole batch: a
  // stays open and gets no event.
  auto r = store->set_todos_status({{a, "done"}, {b, "archived"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid parameter name: archived");
  EXPECT_EQ(col<std::string>("status", a), "open");
  EXPECT_EQ(kinds(a), std::vector<std::string>{"created"});
  // An id without a row also undoes the changes listed before it.
  EXPECT_EQ(store->set_todos_status({{a, "done"}, {999, "done"}}).error().text(),
            "Query returned no rows");
  EXPECT_EQ(col<std::string>("status", a), "open");

  ASSERT_TRUE(store->set_todos_status({{a, "done"}}));
  const auto done_at = TODAY;
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(store->set_todos_status({{a, "done"}}));  // no change, no event
  EXPECT_EQ(col<std::int64_t>("completed_at", a), done_at);
  // Deleting leaves completed_at in place, which is why going back to done finds the first time,
  // TODAY, and not TODAY + 10 s. Only reopening clears it.
  ASSERT_TRUE(store->set_todos_status({{a, "deleted"}}));
  ASSERT_TRUE(store->set_todos_status({{a, "done"}}));  // keeps its first completion
  EXPECT_EQ(col<std::int64_t>("completed_at", a), done_at);
  ASSERT_TRUE(store->set_todos_status({{a, "open"}}));
  EXPECT_EQ(col<std::optional<std::int64_t>>("completed_at", a), std::nullopt);
  // Changes in one batch apply in order, even to the same to-do. This one had no completion time
  // to keep, so it gets the clock's current one.
  ASSERT_TRUE(store->set_todos_status({{b, "deleted"}, {b, "done"}}));  // deleted while open
  EXPECT_EQ(col<std::int64_t>("completed_at", b), TODAY + 10'000);
  // Five status calls leave four events after "created", because the repeated "done" logs none.
  // Going back to open is logged as "reopened".
  EXPECT_EQ(kinds(a), (std::vector<std::string>{"created", "done", "deleted", "done", "reopened"}));
}

TEST_F(TodosTest, DueDatesAndMoves) {
  auto a = add("a");
  ASSERT_TRUE(store->set_todos_due({{a, std::nullopt}}));  // never set: nothing
  ASSERT_TRUE(store->set_todos_due({{a, "2025-3-7"}}));
  ASSERT_TRUE(store->set_todos_due({{a, "2025-03-07"}}));  // same date once normalised
  EXPECT_EQ(col<std::string>("due_date", a), "2025-03-07");
  EXPECT_EQ(kinds(a), (std::vector<std::string>{"created", "due"}));
  // The first entry alone would clear the date. The unreadable second one fails the batch, so
  // 2025-03-07 stays.
  auto bad = store->set_todos_due({{a, std::nullopt}, {a, "soon"}});
  EXPECT_EQ(bad.error().text(), "Invalid parameter name: bad date soon");
  EXPECT_EQ(col<std::string>("due_date", a), "2025-03-07");
  ASSERT_TRUE(store->set_todos_due({{a, std::nullopt}}));
  EXPECT_EQ(util::to_compact(store->todo_events(a)->back().detail), R"({"to":null})");

  auto b = add("b");
  // Positions are fractional: 0.5 puts b ahead of a, which sits at 1, without renumbering a. A
  // move writes no event.
  ASSERT_TRUE(store->move_todo(b, 0.5));
  auto list = *store->todos();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b);
  EXPECT_EQ(store->move_todo(999, 1).error().text(), "Query returned no rows");
  EXPECT_TRUE(store->todo_events(999)->empty());
  EXPECT_EQ(kinds(b), std::vector<std::string>{"created"});
}

TEST_F(TodosTest, ListingCarriesMeetingAndPeople) {
  auto n = *store->create_note("Weekly", MEETING_DAY);
  ASSERT_TRUE(store->add_people(n, {"Anna", "Ben"}));
  ASSERT_TRUE(store->save_participants(n, {{{"Me", true}}, {}}));
  ASSERT_TRUE(store->rename_speakers(n, {{1, "Anna"}, {2, "Cara"}}));
  auto with = *store->add_todo(n, "with meeting", std::nullopt, std::nullopt);
  auto without = add("alone");
  auto list = *store->todos();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, with);
  // People come from both the note's added names and its renamed speakers, with Anna listed once
  // though she is in both. The participant "Me" is left out.
  EXPECT_EQ(list[0].people, (std::vector<std::string>{"Anna", "Ben", "Cara"}));
  EXPECT_EQ(list[0].note_title, "Weekly");
  EXPECT_EQ(list[1].id, without);
  auto json = util::to_compact(list[1].to_json());
  // Pins the exact field names and their order. Without a note, the note fields are null and
  // people is an empty array, not null.
  EXPECT_EQ(json,
            fmt::format(R"({{"id":{},"note_id":null,"note_title":null,"note_started_at":null,)"
                        R"("source_index":null,"text":"alone","owner":"me","due_date":null,)"
                        R"("due_text":null,"at_ms":null,"notes":"","status":"open",)"
                        R"("position":2.0,"origin":"manual","created_at":{},)"
                        R"("completed_at":null,"people":[]}})",
                        without, TODAY));
  EXPECT_EQ(TodoItem::serialize({}), "[]");
}

// ---- Suggestions -------------------------------------------------------------------------------

class SuggestionsTest : public TodosTest {
 protected:
  // The base SetUp must run first, since it creates the store used here. Both notes are set to
  // "cloud" because to-dos from a "local_only" note are left out of askable_todos().
  void SetUp() override {
    TodosTest::SetUp();
    earlier = *store->create_note("earlier", MEETING_DAY - 86'400'000);
    ASSERT_TRUE(store->set_cleanup_mode(earlier, "cloud"));
    later = *store->create_note("later", MEETING_DAY);
    ASSERT_TRUE(store->set_cleanup_mode(later, "cloud"));
    todo = *store->add_todo(earlier, "Send the deck", std::nullopt, std::nullopt);
  }
  // Lists open suggestions as "id:kind", which leaves out the suggestion ids and reasons.
  std::vector<std::string> open_kinds() {
    std::vector<std::string> out;
    auto list = store->suggestions();
    for (auto& s : *list) out.push_back(fmt::format("{}:{}", s.todo_id, s.kind));
    return out;
  }
  std::int64_t earlier = 0, later = 0, todo = 0;
};

TEST_F(SuggestionsTest, DoneSuggestionIsNeverMadeTwice) {
  // The entry for to-do 999, which doesn't exist, is skipped without failing the call.
  ASSERT_TRUE(
      store->suggest_done(later, {{todo, "said so", 5000}, {999, "missing", std::nullopt}}));
  auto list = *store->suggestions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source_note_title, "later");
  EXPECT_EQ(list[0].at_ms, 5000);
  ASSERT_TRUE(store->dismiss_suggestion(list[0].id));
  // A dismissal is remembered per to-do and kind: a new reason doesn't bring the done suggestion
  // back, but a due suggestion is still allowed.
  ASSERT_TRUE(store->suggest_done(later, {{todo, "again", std::nullopt}}));
  EXPECT_TRUE(store->suggestions()->empty());
  EXPECT_EQ(kinds(todo), (std::vector<std::string>{"created", "suggestion_dismissed"}));
  // It can still get a due suggestion.
  ASSERT_TRUE(store->suggest_due(later, {{todo, "friday", "r", std::nullopt}}));
  // "friday" is counted from the meeting's day, Wednesday 2025-03-05, which gives 2025-03-07 and
  // not a Friday after TODAY.
  EXPECT_EQ(store->suggestions()->at(0).due_date, "2025-03-07");
}

TEST_F(SuggestionsTest, AcceptingMarksTheToDo) {
  ASSERT_TRUE(store->suggest_done(later, {{todo, "done in the call", std::nullopt}}));
  auto id = store->suggestions()->at(0).id;
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(store->accept_suggestion(id));
  EXPECT_EQ(col<std::string>("status", todo), "done");
  // Completion is stamped when the suggestion is accepted, not when it was made three seconds
  // earlier.
  EXPECT_EQ(col<std::int64_t>("completed_at", todo), TODAY + 3000);
  auto events = *store->todo_events(todo);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(util::to_compact(events[1].detail),
            R"({"kind":"done","reason":"done in the call","to":null})");
  // Only an open suggestion can be accepted, so a second try finds no row.
  EXPECT_EQ(store->accept_suggestion(id).error().text(), "Query returned no rows");
}

TEST_F(SuggestionsTest, DueSuggestionsSkipWhatCantApply) {
  auto phrased = *store->add_todo(earlier, "has phrase", std::nullopt, std::nullopt);
  ASSERT_TRUE(
      store->connection().execute("UPDATE todos SET due_text = 'someday' WHERE id = ?1", phrased));
  // Only the third entry survives: the first to-do already has a due phrase, and the second
  // entry's text holds no date.
  ASSERT_TRUE(store->suggest_due(later, {{phrased, "friday", "r", std::nullopt},
                                         {todo, "no date here", "r", std::nullopt},
                                         {todo, "march 10", "r", 7}}));
  auto list = *store->suggestions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].due_date, "2025-03-10");
  EXPECT_FALSE(store->suggest_due(999, {{todo, "friday", "r", std::nullopt}}));
  // A due date set by hand hides the suggestion, which stays open in the table.
  ASSERT_TRUE(store->set_todos_due({{todo, "2025-04-01"}}));
  EXPECT_TRUE(store->suggestions()->empty());
  // With the date cleared, the id from the earlier list can still be accepted, because the
  // suggestion was hidden and never closed.
  ASSERT_TRUE(store->set_todos_due({{todo, std::nullopt}}));
  ASSERT_TRUE(store->accept_suggestion(list[0].id));
  EXPECT_EQ(col<std::string>("due_date", todo), "2025-03-10");
}

TEST_F(SuggestionsTest, FocusReplacesKeepsOneAndRespectsDismissals) {
  auto b = *store->add_todo(earlier, "b", std::nullopt, std::nullopt);
  auto c = *store->add_todo(earlier, "c", std::nullopt, std::nullopt);
  // The repeated entry for b is dropped, so each to-do has one focus suggestion.
  ASSERT_TRUE(store->set_focus({{todo, "x"}, {b, "y"}, {b, "twice"}}));
  EXPECT_EQ(open_kinds(),
            (std::vector<std::string>{fmt::format("{}:focus", todo), fmt::format("{}:focus", b)}));
  auto b_focus = store->suggestions()->at(1).id;
  // Focus suggestions can be dismissed but not accepted.
  EXPECT_EQ(store->accept_suggestion(b_focus).error().text(), "Query returned no rows");
  ASSERT_TRUE(store->dismiss_suggestion(b_focus));
  ASSERT_TRUE(store->set_focus({{c, "z"}}));
  EXPECT_EQ(open_kinds(), std::vector<std::string>{fmt::format("{}:focus", c)});
  // b was dismissed earlier, so it isn't suggested again, yet the call still replaces c and leaves
  // the list empty.
  ASSERT_TRUE(store->set_focus({{b, "again"}}));
  EXPECT_TRUE(store->suggestions()->empty());
  ASSERT_TRUE(store->set_focus({}));
  // Counts rows in the table because suggestions() can hide open ones.
  EXPECT_EQ(*store->connection().query_value<std::int64_t>(
                "SELECT COUNT(*) FROM todo_suggestions WHERE status = 'open'"),
            0);
}

TEST_F(SuggestionsTest, AskableAndDoneCandidates) {
  auto local = *store->create_note("local", MEETING_DAY);
  ASSERT_TRUE(store->set_cleanup_mode(local, "local_only"));
  auto local_todo = *store->add_todo(local, "local", std::nullopt, std::nullopt);
  auto anna = *store->add_todo(earlier, "for anna", std::nullopt, std::nullopt);
  ASSERT_TRUE(store->set_todo_owner(anna, "anna"));
  auto mine = *store->add_todo(later, "same meeting", std::nullopt, std::nullopt);
  ASSERT_TRUE(store->set_todo_owner(mine, "Anna"));
  auto askable = *store->askable_todos();
  std::vector<std::int64_t> ids;
  for (auto& t : askable) ids.push_back(t.id);
  // Ownership doesn't matter here: to-dos of "me", "anna" and "Anna" are all listed, and only the
  // one from the local_only note is missing.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{todo, anna, mine}));
  (void)local_todo;

  EXPECT_TRUE(store->done_candidates(later)->empty());  // no people yet
  ASSERT_TRUE(store->add_people(later, {"Anna Smith"}));
  ASSERT_TRUE(store->rename_speakers(later, {{2, "Speaker 2"}}));
  auto candidates = *store->done_candidates(later);
  ASSERT_EQ(candidates.size(), 1u);
  // Owner "anna" matches "Anna Smith" despite the case and the missing surname. The to-do from the
  // later meeting itself is no candidate, though its owner matches too.
  EXPECT_EQ(candidates[0].id, anna);
  // A to-do owned by "me" counts through its meeting's people.
  ASSERT_TRUE(store->add_people(earlier, {"Anna"}));
  // The second candidate is the fixture's own to-do: Anna is now linked to its meeting and to the
  // later one.
  EXPECT_EQ(store->done_candidates(later)->size(), 2u);
}

}  // namespace
}  // namespace quill::store
