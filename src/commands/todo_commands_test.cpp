// The to-do commands through the dispatcher, over a real "notes.db": all-or-nothing bulk
// changes with the store's texts, and the JSON forms of events and suggestions.
#include "commands/todo_commands.h"

#include <gtest/gtest.h>

#include "commands/store_fixture.h"

namespace quill::commands {
namespace {

using store::NotesStore;
using util::Json;

// Midnight UTC at the start of 5 March 2025, in milliseconds since 1970: 20,152 days of 86,400,000
// ms.
constexpr std::int64_t MAR5 = 1'741'132'800'000;

// Sets up to-dos directly in the store and reads them back through the commands, so the checks see
// what the interface would see.
class TodoCommands : public testing::StoreCommands {
 protected:
  // Goes straight to the store and dereferences the result, so it is meant for setup that has to
  // succeed.
  std::int64_t todo(const std::string& text, std::optional<std::int64_t> note = std::nullopt) {
    return *with([&](NotesStore& s) { return s.add_todo(note, text, std::nullopt, std::nullopt); });
  }
  // Lists without "limit" to get the whole list. An id that isn't there gives "not listed", which
  // differs from a null field; a failed listing counts as empty and gives the same text.
  Json field(std::int64_t id, const char* key) {
    const Json list = call("list_todos").value_or(Json::array());
    for (const auto& t : list)
      if (t["id"] == id) return t[key];
    return "not listed";
  }
  // Leaves out "created", which a new to-do already has, so an empty result means nothing has
  // happened to it since.
  std::vector<std::string> kinds(std::int64_t id) {
    std::vector<std::string> out;
    const Json list = call("list_todo_events", {{"id", id}}).value_or(Json::array());
    for (const auto& e : list)
      if (e["kind"] != "created") out.push_back(e["kind"]);
    return out;
  }
};

// With "limit" the list comes a page at a time, with the next page's cursor; the meeting and
// the badge's day go to the store; without it the whole list as an array.
TEST_F(TodoCommands, ListPagesCarryTheNextCursorAndTheFilters) {
  const auto note = *with([&](NotesStore& s) { return s.create_note("Sync", MAR5); });
  const auto a = todo("one", note);
  const auto b = todo("two");
  const auto c = todo("three", note);
  // Only the second to-do, which has no meeting, gets a date. The two filters below therefore pick
  // different sets: the meeting gives a and c, the day gives b.
  ASSERT_TRUE(call("set_todo_due", {{"id", b}, {"due", "2025-03-01"}}));
  auto first = call("list_todos", {{"limit", 2}});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ((*first)["todos"].size(), 2u);
  EXPECT_EQ((*first)["todos"][0]["id"], a);
  // The cursor is passed back just as it came. With three to-dos and a limit of 2, the second page
  // holds the one left over and a null "next".
  auto rest = call("list_todos", {{"limit", 2}, {"cursor", (*first)["next"]}});
  ASSERT_TRUE(rest.has_value()) << rest.error();
  ASSERT_EQ((*rest)["todos"].size(), 1u);
  EXPECT_EQ((*rest)["todos"][0]["id"], c);
  EXPECT_EQ((*rest)["next"], nullptr);
  auto of_note = call("list_todos", {{"limit", 10}, {"noteId", note}});
  ASSERT_TRUE(of_note.has_value());
  EXPECT_EQ((*of_note)["todos"].size(), 2u);
  // The day is an upper bound: 1 March is found when asking for 5 March, and the to-dos without a
  // date are left out.
  auto due = call("list_todos", {{"limit", 10}, {"dueBy", "2025-03-05"}});
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ((*due)["todos"].size(), 1u);
  EXPECT_EQ((*due)["todos"][0]["id"], b);
  EXPECT_EQ(call("list_todos")->size(), 3u);
  // A malformed cursor is an argument error, not a silent return to the first page.
  auto refused = call("list_todos", {{"limit", 2}, {"cursor", "x:1"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid args `cursor` for command `list_todos`: not a page cursor");
}

// In each refused list the first pair is good and the second is not. If the store kept what it had
// done before the error, a would be "done" or have an event; both are checked after each case.
TEST_F(TodoCommands, BulkStatusIsAllOrNothingWithTheStoresText) {
  const auto a = todo("Send the deck");
  const auto b = todo("Book the room");
  struct Case {
    Json changes;
    std::string error;
  };
  // The second pair has an unknown status, then an empty one, then an id that doesn't exist. The
  // first two are refused by name, the last as a missing row.
  const Case cases[] = {
      {Json::array({Json::array({a, "done"}), Json::array({b, "finished"})}),
       "Invalid parameter name: finished"},
      {Json::array({Json::array({a, "done"}), Json::array({b, ""})}), "Invalid parameter name: "},
      {Json::array({Json::array({a, "done"}), Json::array({9999, "done"})}),
       "Query returned no rows"},
  };
  for (const auto& c : cases) {
    auto r = call("set_todos_status", {{"changes", c.changes}});
    ASSERT_FALSE(r.has_value()) << c.changes.dump();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(field(a, "status"), "open") << c.changes.dump();
    EXPECT_TRUE(kinds(a).empty());
  }
  ASSERT_TRUE(
      call("set_todos_status",
           {{"changes", Json::array({Json::array({a, "done"}), Json::array({b, "deleted"})})}}));
  EXPECT_EQ(field(a, "status"), "done");
  EXPECT_EQ(field(b, "status"), "not listed");  // deleted to-dos aren't listed
  // An empty list is no error and answers null like other changes.
  EXPECT_EQ(*call("set_todos_status", {{"changes", Json::array()}}), nullptr);
}

// Three calls leave two events: the repeated "done" changes nothing and writes none, and going
// back to "open" is recorded as "reopened". Reopening also clears the completion time.
TEST_F(TodoCommands, SingleStatusIsTheBulkFormOfOnePair) {
  const auto a = todo("Send the deck");
  ASSERT_TRUE(call("set_todo_status", {{"id", a}, {"status", "done"}}));
  ASSERT_TRUE(call("set_todo_status", {{"id", a}, {"status", "done"}}));  // unchanged: no event
  ASSERT_TRUE(call("set_todo_status", {{"id", a}, {"status", "open"}}));
  EXPECT_EQ(kinds(a), (std::vector<std::string>{"done", "reopened"}));
  EXPECT_EQ(field(a, "completed_at"), nullptr);
  // Statuses are case-sensitive, so "Done" is refused.
  auto bad = call("set_todo_status", {{"id", a}, {"status", "Done"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Invalid parameter name: Done");
  auto gone = call("set_todo_status", {{"id", 777}, {"status", "done"}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Query returned no rows");
}

TEST_F(TodoCommands, EventsAreWrittenWithTheirDetailAsJson) {
  const auto a = todo("Send the deck");
  ASSERT_TRUE(call("set_todo_due", {{"id", a}, {"due", "2025-03-07"}}));
  ASSERT_TRUE(call("set_todo_due", {{"id", a}}));                    // absent clears it
  ASSERT_TRUE(call("set_todo_due", {{"id", a}, {"due", nullptr}}));  // already clear: nothing
  // The spaces around the name are trimmed before storing, as the "owner" event below shows with
  // "Anna".
  ASSERT_TRUE(call("set_todo_owner", {{"id", a}, {"owner", " Anna "}}));
  auto events = call("list_todo_events", {{"id", a}});
  ASSERT_TRUE(events.has_value()) << events.error();
  std::vector<std::string> seen;
  // Takes a copy, so erasing "at" leaves the list intact for the check of its first key further
  // down. The time differs from run to run, so just its type is checked and the rest is compared
  // as text, which also fixes the order of the keys.
  for (auto e : *events) {
    ASSERT_TRUE(e["at"].is_number_integer());
    e.erase("at");
    seen.push_back(e.dump());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"actor":"me","kind":"created","detail":{"note_id":null,"at_ms":null}})",
                      R"({"actor":"me","kind":"due","detail":{"to":"2025-03-07"}})",
                      R"({"actor":"me","kind":"due","detail":{"to":null}})",
                      R"({"actor":"me","kind":"owner","detail":{"from":"me","to":"Anna"}})",
                  }));
  // The first key is the time.
  EXPECT_EQ((*events)[0].begin().key(), "at");
  // Asking for the events of an unknown to-do gives an empty list, where changing one gives an
  // error.
  EXPECT_EQ(*call("list_todo_events", {{"id", 5555}}), Json::array());
}

// The error texts come from the store and are passed on unchanged, so these cases fix the wording
// the interface receives.
TEST_F(TodoCommands, RefusedValuesCarryTheStoresWords) {
  const auto a = todo("Send the deck");
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // 2025-02-30 has the right form but isn't a day in the calendar, so the form alone isn't enough.
  // Text and owner made of blanks count as empty. The last case puts a good date before a bad one,
  // to show that the good one isn't kept.
  const Case cases[] = {
      {"set_todo_due",
       {{"id", a}, {"due", "2025-02-30"}},
       "Invalid parameter name: bad date 2025-02-30"},
      {"set_todo_due", {{"id", a}, {"due", "soon"}}, "Invalid parameter name: bad date soon"},
      {"set_todo_owner", {{"id", a}, {"owner", "   "}}, "Invalid parameter name: empty owner"},
      {"edit_todo", {{"id", a}, {"text", " \t"}}, "Invalid parameter name: empty to-do"},
      {"edit_todo", {{"id", 9999}, {"text", "x"}}, "Query returned no rows"},
      {"move_todo", {{"id", 9999}, {"position", 1.5}}, "Query returned no rows"},
      {"set_todos_due",
       {{"changes", Json::array({Json::array({a, "2025-03-07"}), Json::array({a, "2025-13-01"})})}},
       "Invalid parameter name: bad date 2025-13-01"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.command;
  }
  EXPECT_EQ(field(a, "due_date"), nullptr);  // the bulk list left nothing behind
  EXPECT_EQ(kinds(a), std::vector<std::string>{});
}

// A wrong shape is caught while the arguments are bound, before the store is called, so the error
// names the argument and the command and a stays open.
TEST_F(TodoCommands, MisshapenChangesAreArgumentErrors) {
  const auto a = todo("Send the deck");
  // In turn: a pair too short, one too long, an id given as text, a status given as a number, and
  // an element that isn't a list.
  for (const char* changes :
       {R"([[1]])", R"([[1, "done", 3]])", R"([["1", "done"]])", R"([[1, 2]])", R"([5])"}) {
    auto r = call("set_todos_status", {{"changes", Json::parse(changes)}});
    ASSERT_FALSE(r.has_value()) << changes;
    EXPECT_TRUE(r.error().starts_with("invalid args `changes` for command `set_todos_status`"))
        << r.error();
  }
  // In a due pair the second value has to be text or null, so the number 5 is refused.
  auto due = call("set_todos_due", {{"changes", Json::parse(R"([[1, 5]])")}});
  ASSERT_FALSE(due.has_value());
  EXPECT_TRUE(due.error().starts_with("invalid args `changes`")) << due.error();
  EXPECT_EQ(field(a, "status"), "open");
}

// Pairs are applied in order within the list: the to-do goes to 7 March and then to 9 March. The
// last date stays, and both steps leave an event.
TEST_F(TodoCommands, SameToDoTwiceInOneListSeesTheEarlierPair) {
  const auto a = todo("Send the deck");
  ASSERT_TRUE(call("set_todos_due", {{"changes", Json::array({Json::array({a, "2025-03-07"}),
                                                              Json::array({a, "2025-03-09"})})}}));
  EXPECT_EQ(field(a, "due_date"), "2025-03-09");
  EXPECT_EQ(kinds(a), (std::vector<std::string>{"due", "due"}));
}

TEST_F(TodoCommands, MoveBetweenNeighbours) {
  const auto a = todo("a");
  const auto b = todo("b");
  const auto c = todo("c");
  const double pa = field(a, "position"), pb = field(b, "position");
  // The midpoint lies strictly between the two positions: with 1 and 2 it would be 1.5, so c is
  // listed between a and b.
  ASSERT_TRUE(call("move_todo", {{"id", c}, {"position", (pa + pb) / 2}}));
  std::vector<std::int64_t> order;
  const Json list = *call("list_todos");
  for (const auto& t : list) order.push_back(t["id"]);
  EXPECT_EQ(order, (std::vector<std::int64_t>{a, c, b}));
  // Moving a to-do isn't part of its history, so no event is written.
  EXPECT_TRUE(kinds(c).empty());
}

TEST_F(TodoCommands, SuggestionsListedWithEveryKeyAndAcceptedOnce) {
  const auto earlier =
      *with([](NotesStore& s) { return s.create_note("earlier", MAR5 - 86'400'000); });
  const auto later = *with([](NotesStore& s) { return s.create_note("later", MAR5); });
  // ASSERT returns from the lambda and not from the test, so a failure in here is reported but the
  // lines after it still run.
  with([&](NotesStore& s) {
    ASSERT_TRUE(s.set_cleanup_mode(earlier, "cloud").has_value());
    ASSERT_TRUE(s.set_cleanup_mode(later, "cloud").has_value());
  });
  const auto a = todo("Send the deck", earlier);
  with([&](NotesStore& s) {
    // The to-do comes from the earlier meeting and the suggestion from the later one, so the
    // source title checked below must be "later".
    ASSERT_TRUE(s.suggest_done(later, {{a, "said so", std::nullopt}}).has_value());
  });
  auto list = call("list_todo_suggestions");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  Json s = (*list)[0];
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Compares the keys in their order too, and keys without a value are present as null and not
  // left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "todo_id", "kind", "reason", "source_note_id",
                                            "source_note_title", "source_note_started_at", "at_ms",
                                            "created_at", "due_date"}));
  EXPECT_EQ(s["at_ms"], nullptr);
  EXPECT_EQ(s["due_date"], nullptr);
  EXPECT_EQ(s["source_note_title"], "later");

  const std::int64_t id = s["id"];
  // Accepting marks the to-do done and uses the suggestion up. The same id is then refused as a
  // missing row, and the list of suggestions is empty.
  ASSERT_TRUE(call("accept_todo_suggestion", {{"id", id}}));
  EXPECT_EQ(field(a, "status"), "done");
  auto again = call("accept_todo_suggestion", {{"id", id}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Query returned no rows");
  EXPECT_EQ(*call("list_todo_suggestions"), Json::array());
}

}  // namespace
}  // namespace quill::commands
