// Pages of the meeting list over a real file: read by the sort key, so ties, rows deleted or
// added between two pages and the filters can't make a page repeat or drop a meeting.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/notes_store.h"
#include "store/test_fixtures.h"
#include "support/temp_dir.h"

namespace quill::store {
namespace {

constexpr std::int64_t T0 = 1741132800000;  // 2025-03-05T00:00:00Z

NotesFilter filter(std::string search, std::optional<std::int64_t> project = std::nullopt,
                   std::optional<std::int64_t> leave_out = std::nullopt) {
  NotesFilter f;
  f.search = std::move(search);
  f.project = project;
  f.leave_out = leave_out;
  return f;
}

class NotesPages : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::pin_utc();
    auto s = NotesStore::open(dir / "notes.db");
    ASSERT_TRUE(s) << s.error().text();
    store.emplace(std::move(*s));
  }
  std::int64_t note(std::string_view title, std::int64_t started) {
    auto id = store->create_note(title, started);
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  // Every page of `size` from the top, as ids, each page checked to be full but the last.
  std::vector<std::int64_t> walk(std::size_t size, const NotesFilter& f = {}) {
    std::vector<std::int64_t> ids;
    std::optional<NotesCursor> at;
    for (int pages = 0; pages < 100; ++pages) {
      auto page = store->list_notes_page(size, at, f);
      EXPECT_TRUE(page) << page.error().text();
      if (!page) break;
      for (const auto& n : page->rows) ids.push_back(n.id);
      if (!page->next) break;
      EXPECT_EQ(page->rows.size(), size);
      at = page->next;
    }
    return ids;
  }
  std::vector<std::int64_t> whole() {
    std::vector<std::int64_t> ids;
    auto list = store->list_notes();
    EXPECT_TRUE(list);
    if (list)
      for (const auto& n : *list) ids.push_back(n.id);
    return ids;
  }

  test::TempDir dir;
  std::optional<NotesStore> store;
};

TEST_F(NotesPages, PagesWalkTheWholeListInItsOrderThroughTiedStarts) {
  // Five meetings at one moment among others: the tie goes to the higher id first.
  note("old", T0 - 10);
  for (int i = 0; i < 5; ++i) note("same", T0);
  note("newer", T0 + 5);
  note("newest", T0 + 9);
  for (std::size_t size : {1u, 2u, 3u, 8u, 50u}) EXPECT_EQ(walk(size), whole()) << size;
  // A page exactly as long as what is left says no page follows.
  auto all = store->list_notes_page(8, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rows.size(), 8u);
  EXPECT_FALSE(all->next);
}

TEST_F(NotesPages, RowsDeletedOrAddedBetweenPagesNeitherRepeatNorDropOthers) {
  std::vector<std::int64_t> ids;  // newest first
  for (int i = 9; i >= 0; --i) ids.push_back(note(fmt::format("m{}", i), T0 + i * 1000));
  auto first = store->list_notes_page(3, std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->next);
  // The page's last row and the next page's first go; a meeting newer than all and one at the
  // cursor's own moment come.
  ASSERT_TRUE(store->delete_note(ids[2], false));
  ASSERT_TRUE(store->delete_note(ids[3], false));
  note("newest", T0 + 50'000);
  const auto tied = note("tied", T0 + 7000);  // the start of ids[2], with a higher id
  std::vector<std::int64_t> rest;
  for (auto at = first->next; at;) {
    auto page = store->list_notes_page(3, at);
    ASSERT_TRUE(page) << page.error().text();
    for (const auto& n : page->rows) rest.push_back(n.id);
    at = page->next;
  }
  // After the cursor: the older meetings left, in order; the newcomers sort before it.
  EXPECT_EQ(rest, std::vector<std::int64_t>(ids.begin() + 4, ids.end()));
  EXPECT_EQ(std::count(rest.begin(), rest.end(), tied), 0);
}

TEST_F(NotesPages, AnEmptyStoreHasOneEmptyPage) {
  auto page = store->list_notes_page(50, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->rows.empty());
  EXPECT_FALSE(page->next);
  auto filtered = store->list_notes_page(50, std::nullopt, filter("x", 1));
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->rows.empty());
  EXPECT_FALSE(filtered->next);
}

TEST_F(NotesPages, SearchProjectAndLeftOutMeetingAreAppliedInTheStore) {
  // 30 meetings, of which only a few match, so a page of matches reads past many that don't.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(note(fmt::format("Weekly {}", i), T0 + i));
  const auto overview = note("ÜBERBLICK for the quarter", T0 + 100);
  const auto school = note("ÉCOLE visit", T0 + 101);
  const auto trip = note("İSTANBUL trip", T0 + 102);
  const auto street = note("Straße works", T0 + 103);
  ASSERT_TRUE(store->set_title(ids[4], "Budget review"));
  NoteOutput notes;
  notes.summary = {"Intro", "We cut the travel BUDGET by half"};
  ASSERT_TRUE(store->save_notes(ids[20], notes, "model", 0));
  notes.summary = {"Nothing of the sort"};
  ASSERT_TRUE(store->save_notes(ids[21], notes, "model", 0));
  notes.summary = {"Ask the école about GROẞ"};
  ASSERT_TRUE(store->save_notes(ids[22], notes, "model", 0));
  // Stored notes whose summary is not a list of texts hold no summary line.
  ASSERT_TRUE(store->connection().execute(
      "UPDATE note_outputs SET summary = '{\"a\": \"budget\"}' WHERE note_id = ?1", ids[21]));

  struct Case {
    const char* search;
    std::vector<std::int64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {"  budget ", {ids[20], ids[4]}},  // trimmed; a summary line or the title
           {"überblick", {overview}},         // lower-cased beyond ASCII, on both sides
           {"ÜBER", {overview}},
           {"école", {school, ids[22]}},
           {"ÉCOLE", {school, ids[22]}},
           // Full lower-casing: "İ" is "i" and a combining dot, so a plain "i" finds it but
           // "istanbul" does not; "ẞ" is "ß", which stays itself and is not "ss".
           {"İstanbul", {trip}},
           {"istanbul", {}},
           {"i\u0307stanbul", {trip}},
           {"STRAẞE", {street}},
           {"strasse", {}},
           {"groß", {ids[22]}},
           {"sort", {}},
           {"zebra", {}},
       })
    EXPECT_EQ(walk(1, filter(c.search)), c.want) << c.search;

  auto project = store->create_project("Plans", "", 1);
  ASSERT_TRUE(project);
  for (auto id : {ids[2], ids[7], ids[25]}) ASSERT_TRUE(store->set_note_projects(id, {*project}));
  EXPECT_EQ(walk(2, filter("", *project)), (std::vector<std::int64_t>{ids[25], ids[7], ids[2]}));
  EXPECT_EQ(walk(2, filter("weekly 2", *project)), (std::vector<std::int64_t>{ids[25], ids[2]}));
  auto left = walk(7, filter("", std::nullopt, overview));
  EXPECT_EQ(left.size(), 33u);
  EXPECT_EQ(std::count(left.begin(), left.end(), overview), 0);
}

// To-dos page by position and id: equal positions (a move gives the value the caller chose)
// fall back to the id, and a to-do deleted between pages drops only itself.
TEST_F(NotesPages, ToDoPagesWalkTheListThroughEqualPositionsAndDeletions) {
  EXPECT_TRUE(store->todos_page(10, std::nullopt)->rows.empty());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 7; ++i)
    ids.push_back(
        *store->add_todo(std::nullopt, fmt::format("t{}", i), std::nullopt, std::nullopt));
  for (int i : {1, 2, 5}) ASSERT_TRUE(store->move_todo(ids[i], 3.5));
  auto walk = [&](std::size_t size, const TodosFilter& f = {}) {
    std::vector<std::int64_t> out;
    std::optional<TodosCursor> at;
    for (int n = 0; n < 50; ++n) {
      auto page = store->todos_page(size, at, f);
      EXPECT_TRUE(page) << page.error().text();
      if (!page) break;
      for (const auto& t : page->rows) out.push_back(t.id);
      if (!(at = page->next)) break;
    }
    return out;
  };
  std::vector<std::int64_t> whole;
  auto listed = store->todos();
  ASSERT_TRUE(listed);
  for (const auto& t : *listed) whole.push_back(t.id);
  for (std::size_t size : {1u, 2u, 3u, 7u, 9u}) EXPECT_EQ(walk(size), whole) << size;

  auto first = store->todos_page(3, std::nullopt);
  ASSERT_TRUE(first && first->next);
  ASSERT_TRUE(store->set_todos_status({{first->rows.back().id, "deleted"}, {whole[3], "deleted"}}));
  std::vector<std::int64_t> rest;
  for (auto at = first->next; at;) {
    auto page = store->todos_page(2, at);
    ASSERT_TRUE(page);
    for (const auto& t : page->rows) rest.push_back(t.id);
    at = page->next;
  }
  EXPECT_EQ(rest, std::vector<std::int64_t>(whole.begin() + 4, whole.end()));
}

TEST_F(NotesPages, ToDoSearchMatchesTextNotesAndMeetingTitleInTheStore) {
  const auto school = note("ÉCOLE visit", T0);
  const auto other = note("Weekly", T0 + 1);
  auto todo = [&](std::optional<std::int64_t> meeting, const char* text, const char* notes = "") {
    auto id = *store->add_todo(meeting, text, std::nullopt, std::nullopt);
    EXPECT_TRUE(
        store->connection().execute("UPDATE todos SET notes = ?2 WHERE id = ?1", id, notes));
    return id;
  };
  // Many that don't match around those that do, so a page of matches reads past them.
  std::vector<std::int64_t> filler;
  for (int i = 0; i < 20; ++i) filler.push_back(todo(other, "nothing"));
  const auto by_title = todo(school, "Book the bus");
  const auto by_notes = todo(std::nullopt, "Call Anna", "ask about the Straße");
  const auto by_text = todo(other, "Send the İSTANBUL slides");
  const auto gone = todo(std::nullopt, "école fees");
  ASSERT_TRUE(store->set_todos_status({{gone, "deleted"}}));

  struct Case {
    const char* search;
    std::vector<std::int64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {" école ", {by_title}},
           {"ÉCOLE", {by_title}},
           {"ecole", {}},  // accents are kept
           {"STRAẞE", {by_notes}},
           {"strasse", {}},
           {"i\u0307stanbul", {by_text}},
           {"istanbul", {}},
           {"a", {by_notes, by_text}},
           {"zebra", {}},
       }) {
    TodosFilter f;
    f.search = c.search;
    std::vector<std::int64_t> found;
    std::optional<TodosCursor> at;
    for (int n = 0; n < 10; ++n) {
      auto page = store->todos_page(1, at, f);
      ASSERT_TRUE(page) << page.error().text();
      for (const auto& t : page->rows) found.push_back(t.id);
      if (!(at = page->next)) break;
    }
    EXPECT_EQ(found, c.want) << c.search;
    EXPECT_EQ(store->count_todos(f).value_or(-1), static_cast<std::int64_t>(c.want.size()))
        << c.search;
  }
}

TEST_F(NotesPages, ToDoPagesOfAMeetingAndOfTheBadge) {
  const auto meeting = note("Sync", T0);
  auto todo = [&](std::optional<std::int64_t> note, const char* owner, const char* due) {
    auto id = *store->add_todo(note, "x", due ? std::optional<std::string>(due) : std::nullopt,
                               std::nullopt);
    EXPECT_TRUE(store->set_todo_owner(id, owner));
    return id;
  };
  const auto mine_due = todo(meeting, "me", "2025-03-05");
  const auto spaced = todo(std::nullopt, " Me ", "2025-03-01");
  todo(std::nullopt, "Anna", "2025-03-01");  // not mine
  todo(meeting, "me", "2025-03-06");         // later
  todo(std::nullopt, "me", nullptr);         // no date
  const auto done = todo(std::nullopt, "ME", "2025-03-02");
  ASSERT_TRUE(store->set_todos_status({{done, "done"}}));
  TodosFilter badge;
  badge.due_by = "2025-03-05";
  std::vector<std::int64_t> due;
  auto badge_page = store->todos_page(50, std::nullopt, badge);
  ASSERT_TRUE(badge_page);
  for (const auto& t : badge_page->rows) due.push_back(t.id);
  EXPECT_EQ(due, (std::vector<std::int64_t>{mine_due, spaced}));
  // The badge's count is of the same rows, none of them read.
  EXPECT_EQ(store->count_todos(badge).value_or(-1), 2);
  TodosFilter of_meeting;
  of_meeting.note_id = meeting;
  auto page = store->todos_page(50, std::nullopt, of_meeting);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(store->count_todos(of_meeting).value_or(-1), 2);
  EXPECT_EQ(store->count_todos({}).value_or(-1), 6);
  EXPECT_EQ(page->rows[0].note_title, "Sync");
}

TEST(PageCursorText, ReadsBackWhatItWritesAndNothingElse) {
  for (const auto& c :
       {NotesCursor{T0, 7}, NotesCursor{-5, 0}, NotesCursor{0, 9'007'199'254'740'993}})
    EXPECT_EQ(NotesCursor::parse(c.to_text()), c) << c.to_text();
  for (double key : {0.1 + 0.2, -1.5, 1e300, 3.0})
    EXPECT_EQ((PageCursor<double>::parse(PageCursor<double>{key, 4}.to_text())),
              (PageCursor<double>{key, 4}));
  for (const char* bad :
       {"", "12", ":", "12:", ":3", "a:1", "1:b", "1.5:2", "1:2:3", " 1:2", "1:2 "})
    EXPECT_FALSE(NotesCursor::parse(bad)) << bad;
  for (const char* bad : {"nan:1", "inf:1", "1e999:1", "0.5:1.5"})
    EXPECT_FALSE(PageCursor<double>::parse(bad)) << bad;
}

}  // namespace
}  // namespace quill::store
